// Fast links: between two ticks the node waits on its link sockets rather
// than sleeping, and runs extra passes while they move bytes. The tick's
// own steps keep their rhythm; only the passes come more often.
#include "core/layer_steps.h"
#include "core/node.h"
#include "platform/os_error.h"

namespace {

// Links moving bytes or digests advancing: either means another pass is due
// (an upload's first header waits for its digest, with the link idle).
uint64_t activity(const node& n) { return (n.links ? n.links->activity() : 0) + n.digest_time.total; }

}  // namespace

void node_rest_of_tick(node& n) {
  n.digest_time.time_only = n.prof.fastlinks != 0;
  if (!n.prof.fastlinks) {
    n.clock.sleep_ms(NODE_TICK_MS);
    return;
  }
  const uint32_t start = n.clock.tick_ms();
  // The tick's last pass may have left work (a request answered, a chunk
  // asked for), so the first extra pass runs at once.
  bool busy = true;
  bool woken = false;
  int idle_wakes = 0;
  for (int pass = 0; pass < NODE_FAST_MAX_PASSES; pass++) {
    const uint32_t elapsed = n.clock.tick_ms() - start;
    if (elapsed >= NODE_TICK_MS) return;
    if (!busy) {
      if (n.links)
        n.links->wait_entries(n.wait_set);
      else
        n.wait_set.clear();
      const int ready = n.waiter->wait(n.wait_set.data(), n.wait_set.size(), NODE_TICK_MS - elapsed);
      // Timed out, or a signal cut the wait short: either way the tick is due.
      if (ready == 0) return;
      if (ready < 0) {
        if (!n.wait_failed_logged)
          n.log.write(LOG_ERROR, "fastlinks: waiting on the links failed (%s); sleeping instead",
                      os_error_text(-ready).c_str());
        n.wait_failed_logged = true;
        n.clock.sleep_ms(NODE_TICK_MS - elapsed);
        return;
      }
      woken = true;
      // The pass below reads the links this answer found readable.
      if (n.links) n.links->note_wait(n.wait_set.data(), n.wait_set.size());
    }
    const uint64_t before = activity(n);
    digest_new_pass(n.digest_time);
    step_transfers(n);
    // Filler keeps an idle link busy at the tick's pace; in the passes
    // between ticks it would feed itself, each pass's filler waking the next.
    step_queuelist_run(n, false);
    busy = activity(n) != before;
    // A socket that stays ready while no pass can use it (an end the link
    // cannot read yet, a system that reports readiness loosely) would keep
    // waking the loop for nothing: after a few such wakes, sleep the tick out.
    if (woken && !busy && ++idle_wakes >= NODE_FAST_IDLE_WAKES) break;
    if (busy) idle_wakes = 0;
    woken = false;
  }
  const uint32_t elapsed = n.clock.tick_ms() - start;
  if (elapsed < NODE_TICK_MS) n.clock.sleep_ms(NODE_TICK_MS - elapsed);
}
