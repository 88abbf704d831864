/*
 * Keeps the history that one status reading cannot give, and joins it to each reading. A tick that
 * is due gathers the status, derives the overall and per-transfer rates from earlier samples,
 * copies the histories and hands the finished snapshot to the slot. Nothing here takes a lock, so
 * log lines and ticks must come from the same thread.
 */
#include "console/publisher.h"

#include "core/node.h"

void console_publisher::add_log_line(int level, const std::string& line) {
  log_.push_back(log_entry{level, line});
  if (log_.size() > CONSOLE_LOG_LINES) log_.pop_front();
}

void console_publisher::sample_rates(const node_status& s) {
  // Unsigned subtraction stays right when the tick counter wraps.
  const uint32_t elapsed = s.tick_ms - last_sample_tick_;
  if (!rates_.empty() && elapsed < 1000) return;
  rate_point p;
  p.time = s.now;
  if (!rates_.empty() && elapsed > 0) {
    // Divides by the time really elapsed: 3000 bytes over 1500 ms give 2000 a second. The very
    // first point has nothing to compare with and stays 0.
    p.in = (s.net.bytes_recv - last_in_) * 1000 / elapsed;
    p.out = (s.net.bytes_sent - last_out_) * 1000 / elapsed;
  }
  last_sample_tick_ = s.tick_ms;
  last_in_ = s.net.bytes_recv;
  last_out_ = s.net.bytes_sent;
  rates_.push_back(p);
  if (rates_.size() > CONSOLE_RATE_POINTS) rates_.pop_front();
}

// Bytes per second of one transfer, measured over at least a second; a
// transfer seen for the first time starts at 0.
uint64_t console_publisher::transfer_rate(std::map<std::string, transfer_sample>& seen, const std::string& key,
                                          uint64_t done, uint32_t tick) {
  auto old = transfers_.find(key);
  transfer_sample t{tick, done, 0};
  if (old != transfers_.end()) {
    // Within the first second the old sample is carried over whole, rate included, so the
    // measuring span grows across publications until it is long enough.
    t = old->second;
    const uint32_t elapsed = tick - t.tick;
    if (elapsed >= 1000) {
      // A count that went backwards gives 0 instead of a huge unsigned difference.
      t.rate = done >= t.done ? (done - t.done) * 1000 / elapsed : 0;
      t.tick = tick;
      t.done = done;
    }
  }
  seen[key] = t;
  return t.rate;
}

void console_publisher::tick(const node& n, bool force, const client_state* client) {
  const uint32_t now = n.clock.tick_ms();
  if (!force && published_ && now - last_publish_ < CONSOLE_PUBLISH_MS) return;
  published_ = true;
  last_publish_ = now;

  auto snap = std::make_shared<console_snapshot>();
  gather_status(n, snap->status);
  const node_status& s = snap->status;
  sample_rates(s);

  // Only the transfers still listed keep their samples.
  std::map<std::string, transfer_sample> seen;
  // The "u" or "d" prefix keeps an upload and a download of the same file and peer from sharing a
  // sample.
  for (const transfer_status& t : s.uploads)
    snap->upload_rates.push_back(transfer_rate(seen, "u\n" + t.file + "\n" + t.peer, t.done, s.tick_ms));
  for (const transfer_status& t : s.downloads)
    snap->download_rates.push_back(transfer_rate(seen, "d\n" + t.file + "\n" + t.peer, t.done, s.tick_ms));
  transfers_.swap(seen);

  snap->rates.assign(rates_.begin(), rates_.end());
  snap->log.assign(log_.begin(), log_.end());
  if (client) snap->client = *client;
  // Numbers start at 1, which leaves 0 in client_seq_ to mean that nothing has been published yet.
  snap->seq = ++seq_;
  // A forced publication is a change of the client's state.
  if (force || client_seq_ == 0) client_seq_ = snap->seq;
  snap->client_seq = client_seq_;
  slot_.publish(std::move(snap));
}
