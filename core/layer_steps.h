// The node's calls into the layers below, gathered in one place: what the
// main tick, the profile load and shutdown ask of each subsystem.
#pragma once
#include <cstdint>
#include <string>

struct node;

// Crypto: seed the generator from the INI file (false: seed missing).
bool step_seed_random(node& n);
void step_reload_public_keys(node& n);
void step_load_private_key(node& n, const char* password);
void step_free_public_keys(node& n);

// Links: the access list, the forced external address, start the
// services, and one admission step.
void step_access_list_load(node& n);
void step_resolve_forced_address(node& n);
void step_start_services(node& n);
void step_admission(node& n);
// Persistent links: apply the profile's `connectto` list.
void step_persistent_links_load(node& n);
// The address book beside the profile: its path, load at start-up, and a
// save when it changed and autoconnect is on (the periodic timer, shutdown).
std::string step_address_book_path(node& n);
void step_address_book_load(node& n);
void step_address_book_save(node& n);

// Messaging: the number of admitted links, one relay pass, the periodic
// announcements.
int step_link_count(node& n);
void step_queuelist_run(node& n, bool filler = true);
void step_announce_node(node& n);
void step_send_own_key(node& n);

// Files: share database, transfers, rescans.
void step_sharedb_startup(node& n);
bool step_sharedb_run(node& n);
void step_sharedb_autorescan(node& n, bool scanning);
void step_request_rescan(node& n);
void step_transfers(node& n);
void step_sharedb_save_cache(node& n);

// Shutdown, in order: the router's port mapping, listener, resolver, share
// databases, transfers and pending links, access list and held requests and
// keys, link list.
void step_portmap_stop(node& n);
void step_destroy_listener(node& n);
void step_destroy_resolver(node& n);
void step_destroy_sharedbs(node& n);
void step_destroy_transfers_and_pending(node& n);
void step_free_lists(node& n);
void step_destroy_link_list(node& n);
