/*
 * Carries a node from start-up through its ticks to shutdown. node_startup seeds the generator,
 * opens the socket layer, loads the profile and the stores that depend on it, finds the private
 * key and then starts the services. main_tick does one round of periodic work, with run_passes_for
 * deciding how often the transfers and link queues run in it. node_shutdown undoes it all once;
 * the shut_down flag guards it, and sockets_started tells it how far start-up came.
 */
#include <cstring>

#include "common/wipe.h"
#include "core/layer_steps.h"
#include "core/key_password.h"
#include "core/node.h"
#include "core/operator_report.h"
#include "platform/console.h"
#include "platform/file.h"
#include "platform/net_startup.h"

node::node(clock_source& c) : files_context(c) {}

node::~node() {
  if (!shut_down) node_shutdown(*this);
}

// The steps add up: 1600 gives 2 + 1 + 2 = 5. Anything below 64, negative values included, gives
// 1, so a tick never skips its transfers.
int run_passes_for(int32_t conspeed) {
  int passes = 1;
  if (conspeed >= 64) passes = 2;
  if (conspeed >= 384) passes += 1;
  if (conspeed >= 1600) passes += 2;
  if (conspeed >= 20000) passes += 3;
  return passes;
}

bool node_startup(node& n, int& exit_status) {
  exit_status = 0;
  n.started_at = n.clock.now_seconds();
  n.log.write(1, "%s starting up...", KESTA_VERSION_BANNER);

  // The seed comes first because profile_load may draw a new client id from the generator.
  if (!step_seed_random(n)) {
    // The generator stays unseeded; shut down before any socket opens.
    n.exit_flag = true;
    return false;
  }

  // Appends to the program directory set by the caller, so start-up can run only once per node;
  // profile_load adds the extension.
  n.profile_base += "default";

  if (sockets_startup() != 0) {
    secure_wipe(&n.own_private_key, sizeof n.own_private_key);
    n.own_key_cache.wipe();
    message_box("KESTA Error", "Error initializing Winsock\n");
    exit_status = 1;
    n.shut_down = true;  // no further clean-up
    return false;
  }
  n.sockets_started = true;

  profile_load(n);
  step_address_book_load(n);
  step_sharedb_startup(n);

  if (std::strlen(n.settings->get_string("downloadpath", "")) == 0) {
    std::string dir = n.program_dir + "downloads";
    (void)make_directory(dir);  // an existing directory is fine
    n.settings->set_string("downloadpath", dir.c_str());
  }

  report_exposed_keypass(n);
  if (n.own_private_key.bits == 0) {
    key_password pass;
    find_key_password(*n.settings, n.program_dir, pass);
    if (!pass.problem.empty()) n.log.write(LOG_CRITICAL, "%s", pass.problem.c_str());
    if (pass.given) n.log.write(LOG_INFORM, "private key password from %s", pass.source.c_str());
    // A null pointer says that no password was found, which differs from one that was given but is
    // empty.
    step_load_private_key(n, pass.given ? pass.text.c_str() : nullptr);
  }

  step_start_services(n);
  return true;
}

void main_tick(node& n) {
  if (n.reload_requested) {
    n.reload_requested = false;
    profile_reload(n);
  }
  bool scanning = step_sharedb_run(n);

  // The count is taken before admission and again after the passes, so links gained or lost in
  // between show as a difference.
  int before = step_link_count(n);
  step_admission(n);

  int passes = run_passes_for(n.prof.conspeed);
  for (int i = 0; i < passes; i++) {
    step_transfers(n);
    step_queuelist_run(n);
  }

  if (n.portmap.announce) {
    // A new mapped address goes out at once, not at the next ping.
    n.portmap.announce = false;
    n.next_ping_time = 0;
  }
  int after = step_link_count(n);
  if (after != before) {
    uint8_t b[4];
    std::memcpy(b, &before, 4);
    random_stir(n.rng, b, 4);
  }

  step_sharedb_autorescan(n, scanning);

  uint32_t now = n.clock.now_seconds();
  // The comparison is strict: a ping at second 100 sets 130, and the next one goes out at 131.
  // Without links the time stays due, so the first link triggers it.
  if (now > n.next_ping_time && after != 0) {
    n.next_ping_time = now + 30;
    step_announce_node(n);
    (void)n.save_settings();
    step_address_book_save(n);
  }
  if (now > n.next_key_broadcast_time && after != 0) {
    n.next_key_broadcast_time = now + 600;
    if (n.settings->get_int("bcastkey", 1) != 0) step_send_own_key(n);
  }
  watch_public_keys(n);
  // Lines reach the file within a tick, not at exit.
  n.log.flush_if_written();
}

void node_shutdown(node& n) {
  if (n.shut_down) return;
  if (n.node_ext.stopping) n.node_ext.stopping(n);
  n.shut_down = true;
  if (n.sockets_started) {
    n.log.write(1, "cleaning up");
    step_sharedb_save_cache(n);
    step_portmap_stop(n);
    step_destroy_listener(n);
    step_destroy_resolver(n);
    step_destroy_sharedbs(n);
  }
  // A start-up stopped by a missing seed joins here; what was never created
  // is simply absent.
  step_destroy_transfers_and_pending(n);
  step_free_lists(n);
  step_destroy_link_list(n);
  // The book is loaded only after the sockets came up; saving it otherwise would write one that
  // was never read.
  if (n.sockets_started) step_address_book_save(n);
  (void)n.save_settings();
  n.settings.reset();  // saves when still dirty (a failed save is retried once)
  // An empty store takes the old one's place so that n.settings is never left null.
  n.settings = std::make_unique<C_Settings>(std::string(), n.fs);
  secure_wipe(&n.own_private_key, sizeof n.own_private_key);
  n.own_key_cache.wipe();
  secure_wipe(n.own_key_hash, sizeof n.own_key_hash);
  if (n.sockets_started) sockets_shutdown();
  n.sockets_started = false;
  n.log.close();
}
