#include "core/node.h"
#include "core/status.h"
#include "platform/clock.h"
#include "platform/signals.h"

namespace {

// The signal handlers only raise flags; the lines are written here, on the
// main thread, where writing is safe.
void poll_signals(node& n) {
  if (take_signal(g_reload_signal)) {
    // A rotated log file was moved away: the lines go to a new one.
    (void)n.log.reopen();
    n.log.write(1, "SIGHUP, rereading config, rereading db");
    n.reload_requested = true;
    n.log.flush();
  }
  if (take_signal(g_status_signal)) {
    log_status(n);
    n.log.flush();
  }
  if (take_signal(g_exit_signal)) {
    n.log.write(1, "got SIGINT, setting global exit flag!");
    n.exit_flag = true;
    n.log.flush();
  }
}

}  // namespace

void main_loop(node& n) {
  poll_signals(n);
  while (!n.exit_flag) {
    main_tick(n);
    if (n.node_ext.after_tick) n.node_ext.after_tick(n);
    node_rest_of_tick(n);
    poll_signals(n);
  }
}
