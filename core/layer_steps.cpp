#include "core/layer_steps.h"

#include "core/node.h"
#include "crypto/keystore.h"

// Crypto.
bool step_seed_random(node& n) { return random_seed_load(n.rng, n.ini_path, n.log); }
void step_reload_public_keys(node& n) {
  clear_public_keys(n);
  (void)PkLoad(n, nullptr);
}
void step_load_private_key(node& n, const char* password) { (void)load_private_key(n, password); }
void step_free_public_keys(node& n) { clear_public_keys(n); }

// Links.
void step_access_list_load(node& n) { (void)n; }
void step_resolve_forced_address(node& n) { (void)n; }
void step_start_services(node& n) { (void)n; }
void step_admission(node& n) { (void)n; }

// Messaging.
int step_link_count(node& n) { (void)n; return 0; }
void step_queuelist_run(node& n) { (void)n; }
void step_announce_node(node& n) { (void)n; }
void step_send_own_key(node& n) { (void)n; }

// Files.
void step_sharedb_startup(node& n) { (void)n; }
bool step_sharedb_run(node& n) { (void)n; return false; }
void step_sharedb_autorescan(node& n, bool scanning) { (void)n; (void)scanning; }
void step_request_rescan(node& n) { (void)n; }
void step_transfers(node& n) { (void)n; }
void step_sharedb_save_cache(node& n) { (void)n; }

// Shutdown.
void step_destroy_listener(node& n) { (void)n; }
void step_destroy_resolver(node& n) { (void)n; }
void step_destroy_sharedbs(node& n) { (void)n; }
void step_destroy_transfers_and_pending(node& n) { (void)n; }
void step_free_lists(node& n) { step_free_public_keys(n); }
void step_destroy_link_list(node& n) { (void)n; }
