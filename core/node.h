// The node: the topmost context, holding everything one running server
// owns, and the operations of its life: start-up, the main tick, profile
// (re)load and shutdown.
#pragma once
#include <cstdint>
#include <functional>

#include "common/version.h"
#include "files/files_context.h"
#include "net/persistent_links.h"
#include "platform/socket_wait.h"


struct node;

// Calls from the node up into what is built above it (the web console);
// each may be empty.
struct node_hooks {
  // After every main tick, on the main thread.
  std::function<void(node&)> after_tick;
  // First step of shutdown, while the links and transfers still exist.
  std::function<void(node&)> stopping;
};

struct node : files_context {
  explicit node(clock_source& c);
  // Runs whatever shutdown has not run yet.
  ~node() override;

  // When the periodic ping (and settings save) and the key broadcast are
  // next due, seconds since 1970; 0 fires on the first tick with a link.
  uint32_t next_ping_time = 0;
  uint32_t next_key_broadcast_time = 0;

  // What fast links wait with between ticks; tests point it at their own.
  poll_socket_waiter os_waiter;
  socket_waiter* waiter = &os_waiter;
  // The sockets of one wait, kept so waiting allocates nothing.
  std::vector<socket_wait_entry> wait_set;
  bool wait_failed_logged = false;

  // The `connectto` entries and the state of their links.
  persistent_links mesh;
  // When start-up ran, seconds since 1970.
  uint32_t started_at = 0;
  node_hooks node_ext;
  // The second of the last look at default.pr3 for changes made on the disk.
  uint32_t public_keys_checked_at = 0;

  bool sockets_started = false;
  bool shut_down = false;
};

// Run passes per tick for a connection speed class: 1, 2, 3, 5 or 8.
int run_passes_for(int32_t conspeed);

inline constexpr uint32_t NODE_TICK_MS = 33;
// The most passes fast links run between two ticks: a bound also under a
// clock that does not move, far above what a tick's time allows.
inline constexpr int NODE_FAST_MAX_PASSES = 8192;
// Wakes in a row that found nothing to do, after which fast links sleep
// out the rest of the tick.
inline constexpr int NODE_FAST_IDLE_WAKES = 4;

// Loads the profile into the settings store and the derived values.
void profile_load(node& n);
// A reload: profile_load, then a rescan of the shares is requested.
void profile_reload(node& n);

// Start-up from the banner on (the paths, log and command line are set).
// False when start-up stopped early (missing seed, sockets layer failure);
// exit_status then says what the process returns.
bool node_startup(node& n, int& exit_status);
void main_tick(node& n);
// The time between two ticks (NODE_TICK_MS). A default node sleeps it
// through; with fastlinks it waits on its links instead and runs a pass
// (transfer step, then the link list) whenever they can move bytes, until
// the next tick is due.
void node_rest_of_tick(node& n);
// Tears everything down in order; safe to call once start-up stopped early.
void node_shutdown(node& n);
// Runs main_tick (then node_ext.after_tick) every 33 ms until the exit flag
// is set, polling the process signal flags between ticks.
void main_loop(node& n);
