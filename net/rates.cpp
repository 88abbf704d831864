// Send and receive rates of a link, averaged over a ring of 30 samples
// taken at least 100 ms apart.
#include <cstdint>

#include "net/connection.h"
#include "net/net_context.h"

namespace {

// bytes * 1000 / ms, rounded to the nearest integer. 64-bit so a burst
// cannot overflow the product; the result saturates at the int32 range.
int32_t per_second(uint32_t bytes, uint32_t ms) {
  const uint64_t r = (uint64_t(bytes) * 1000u + ms / 2) / ms;
  return r > uint64_t(INT32_MAX) ? INT32_MAX : int32_t(r);
}

}  // namespace

void connection::update_rates(int32_t* send_rate_out, int32_t* recv_rate_out) {
  const uint32_t now = ctx.clock.tick_ms();
  const int i = rate_pos;
  const rate_sample& oldest = rate_samples[i];
  uint32_t d = now - oldest.tick;  // wrapping tick difference
  if (d < 1) d = 1;
  // Counters wrap at 2^32 as well; the unsigned difference stays right.
  send_rate = per_second(total_sent - oldest.total_sent, d);
  recv_rate = per_second(total_recv - oldest.total_recv, d);
  if (send_rate_out) *send_rate_out = send_rate;
  if (recv_rate_out) *recv_rate_out = recv_rate;

  const rate_sample& newest = rate_samples[(i + RATE_SAMPLES - 1) % RATE_SAMPLES];
  if (uint32_t(now - newest.tick) >= RATE_SAMPLE_MIN_MS) {
    rate_samples[i] = rate_sample{now, total_sent, total_recv};
    rate_pos = (i + 1) % RATE_SAMPLES;
  }
}
