/*
 * Measures a transfer from the byte counts passed to update and draws it as a bar or as lines.
 * Each update adds a sample, drops old ones, refreshes the rate and redraws if the interval has
 * passed; end draws the final state. Tick differences are taken in uint32_t, so they stay right
 * when the counter wraps.
 */
#include "tools/kestapeer/peer_progress.h"

#include <string>

#include "platform/clock.h"

namespace {

constexpr uint32_t kRateSpanMs = 3000;  // the rate looks this far back
constexpr uint32_t kBarEveryMs = 200;
constexpr uint32_t kLineEveryMs = 1000;
constexpr int kBarWidth = 30;

}  // namespace

peer_progress::peer_progress(clock_source& clock, FILE* err, bool terminal)
    : clock_(clock), err_(err), terminal_(terminal) {}

void peer_progress::update(uint64_t done, uint64_t total) {
  const uint32_t now = clock_.tick_ms();
  if (!started_) {
    started_ = true;
    first_tick_ = now;
    first_done_ = done;
    // Counts as a showing, so the first output comes one full interval later and a very short
    // transfer prints just its final state.
    last_show_ = now;
  }
  state_.done = done;
  state_.total = total;
  samples_.push_back({now, done});
  while (samples_.size() > 2 && now - samples_.front().tick > kRateSpanMs) samples_.pop_front();
  state_.rate = rate();
  if (now - last_show_ >= (terminal_ ? kBarEveryMs : kLineEveryMs)) {
    last_show_ = now;
    show();
  }
}

// Compares the oldest and newest sample kept: 500000 bytes over 2000 ms give 250000 per second. No
// elapsed time or a falling count gives 0.
double peer_progress::rate() const {
  if (samples_.size() < 2) return 0;
  const sample& a = samples_.front();
  const sample& b = samples_.back();
  uint32_t ms = b.tick - a.tick;
  if (ms == 0 || b.done < a.done) return 0;
  return double(b.done - a.done) * 1000.0 / double(ms);
}

double peer_progress::average_rate() const {
  if (!started_) return 0;
  uint32_t ms = clock_.tick_ms() - first_tick_;
  if (ms == 0 || state_.done < first_done_) return 0;
  return double(state_.done - first_done_) * 1000.0 / double(ms);
}

void peer_progress::show() {
  shown_ = true;
  if (terminal_) {
    std::string bar = peer_progress_bar(state_, kBarWidth);
    // Clear to the end of the line: the new text may be shorter.
    std::fprintf(err_, "\r%s\x1b[K", bar.c_str());
  } else {
    std::fprintf(err_, "%s\n", peer_progress_line(state_).c_str());
  }
  std::fflush(err_);
}

void peer_progress::end() {
  // Nothing moved and nothing was shown: no line about it either.
  if (!started_ || (!shown_ && state_.done == first_done_)) return;
  state_.rate = rate();
  show();
  if (terminal_) {
    std::fputc('\n', err_);
    std::fflush(err_);
  }
}
