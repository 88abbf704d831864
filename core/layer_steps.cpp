/*
 * Forwards the node's start-up, tick and shutdown work to the subsystems, with the node itself as
 * the shared state. Start-up installs the message, file and admission hooks before it opens the
 * listener. While running, admission takes care of connections, the transfer step moves uploads
 * and downloads, and the queuelist step runs the links. Shutdown then releases what these steps
 * used, and the link list goes last.
 */
#include "core/layer_steps.h"

#include "core/node.h"
#include "core/operator_report.h"
#include "crypto/keystore.h"
#include "files/download_hooks.h"
#include "files/search_hooks.h"
#include "files/sharedb_manage.h"
#include "files/xfer_hooks.h"
#include "files/xfer_recv.h"
#include "files/xfer_send.h"
#include "msg/dispatch.h"
#include "msg/keydist.h"
#include "msg/ping.h"
#include "msg/queuelist.h"
#include "net/address_policy.h"
#include "net/address_book.h"
#include "net/admission.h"
#include "net/autoconnect.h"
#include "net/connection.h"
#include "net/listen.h"
#include "net/persistent_links.h"
#include "net/portmap.h"
#include "net/resolver.h"
#include "platform/file_stamp.h"

namespace {

// The files layer's part of dispatch: searches, transfers, pushed files and
// the share totals that the node entry and the who-is answer report.
void install_files_hooks(node& n) {
  install_search_handlers(n);
  install_upload_handlers(n);
  install_download_handlers(n);
  // The hooks keep the node's files context; a node never moves.
  files_context& f = n;
  // These hooks let the messaging layer ask about shares through the node, without calling the
  // share database itself. They hold a reference, so they must not be called once the node is
  // gone.
  n.msg.share_ready = [&f](msg_context&) { return sharedb_ready(f); };
  n.msg.share_totals = [&f](msg_context&, uint32_t& files, uint32_t& mb, uint32_t& newest) {
    // Zeroed first, so the caller has defined numbers even where sharedb_totals leaves one unset.
    files = mb = newest = 0;
    sharedb_totals(f, files, mb, newest);
  };
  n.msg.whois_total_mb = [&f](msg_context&) { return sharedb_whois_total_mb(f); };
}

}  // namespace

// Crypto.
bool step_seed_random(node& n) { return random_seed_load(n.rng, n.ini_path, n.log, *n.fs); }
void step_reload_public_keys(node& n) {
  // Cleared before loading, so a key removed from the file does not linger in memory. The load
  // result is dropped: callers of this step are not told of a failure.
  clear_public_keys(n);
  // Stamped before reading, so a change made while we read is seen next time.
  n.public_keys_stamp = stamp_of(n.profile_base + ".pr3");
  (void)PkLoad(n, nullptr);
}
void step_load_private_key(node& n, const char* password) { (void)load_private_key(n, password); }
void step_free_public_keys(node& n) { clear_public_keys(n); }

// Links.
void step_access_list_load(node& n) { access_list_load(n); }
void step_resolve_forced_address(node& n) {
  // Reset first, so an address from an earlier call does not survive when no forced one is
  // resolved.
  n.external_address = IPV4_NONE;
  resolve_forced_address(n);
}
// The order matters: the resolver, the handlers and the admission filter are in place before the
// listener starts, so a connection that arrives at once finds them ready. The report follows the
// start because it describes the listener.
void step_start_services(node& n) {
  n.resolver = std::make_unique<C_NameResolver>(n.clock, NODE_RESOLVER_SLOTS);
  install_message_handlers(n);
  install_files_hooks(n);
  n.hooks.admit_filter = [&n](const connection& c) { return persistent_links_admits(n, n.mesh, c); };
  start_listener(n);
  report_listener(n);
  portmap_start(n, n.seams.make_port_mapper);
}
void step_admission(node& n) {
  admission_step(n);
  persistent_links_step(n, n.mesh);
  autoconnect_step(n, n.mesh);
  portmap_step(n);
}
std::string step_address_book_path(node& n) { return n.program_dir + ADDRESS_BOOK_FILE; }
void step_address_book_load(node& n) { address_book_load(n, step_address_book_path(n)); }
void step_address_book_save(node& n) {
  // The file is autoconnect's: a node that never dials learned entries keeps its book in memory only.
  if (n.prof.autoconnect > 0 && n.book.dirty) (void)address_book_save(n, step_address_book_path(n));
}
void step_persistent_links_load(node& n) {
  // A profile without connectto passes an empty string, so the configure call still runs and sees
  // that no links are listed.
  persistent_links_configure(n, n.mesh, n.settings->get_string("connectto", ""));
}

// Messaging.
int step_link_count(node& n) { return n.links ? n.links->link_count() : 0; }
// Does nothing while there is no link list. The extra passes between ticks call it with filler
// false; callers that leave the argument out get filler.
void step_queuelist_run(node& n, bool filler) {
  if (n.links) n.links->run(n.prof.route, filler, n.waiter);
}
void step_announce_node(node& n) { announce_node(n, nullptr); }
void step_send_own_key(node& n) { send_own_key(n, nullptr); }

// Files.
void step_sharedb_startup(node& n) { sharedb_startup(n); }
bool step_sharedb_run(node& n) { return sharedb_run(n); }
void step_sharedb_autorescan(node& n, bool scanning) { sharedb_autorescan(n, scanning); }
void step_request_rescan(node& n) { sharedb_request_rescan(n); }
// The extra passes between ticks run this just before step_queuelist_run, so work prepared here
// can go out in the same pass.
void step_transfers(node& n) {
  uploads_step(n);
  downloads_step(n);
}
void step_sharedb_save_cache(node& n) { sharedb_save_cache(n); }

// Shutdown.
void step_portmap_stop(node& n) { portmap_stop(n); }
void step_destroy_listener(node& n) { n.listener.reset(); }
void step_destroy_resolver(node& n) { n.resolver.reset(); }
void step_destroy_sharedbs(node& n) { sharedb_destroy(n); }
// Runs while the link list still exists; step_destroy_link_list comes later in the shutdown order.
void step_destroy_transfers_and_pending(node& n) {
  n.waiting_downloads.clear();
  n.downloads.clear();
  n.uploads.clear();
  n.pending_links.clear();
}
void step_free_lists(node& n) {
  n.access_list.clear();
  n.node_state.held_key_requests.clear();
  n.held_upload_requests.clear();
  step_free_public_keys(n);
}
// From here on step_link_count returns 0 and step_queuelist_run does nothing, since both test the
// pointer.
void step_destroy_link_list(node& n) { n.links.reset(); }
