// A trusted peer that floods the mesh with broadcasts, for the relay-cost
// figure of tests/mesh/mesh_test.py: it links to one server from a node
// folder like kestapeer does and sends COUNT searches whose payloads are
// SIZE bytes (2048, the largest a receiver takes for a broadcast, unless
// told otherwise) but decode to the empty query, so every host relays them
// and none answers. They leave at RATE a second (0: as fast as the link
// takes them), never more than a few queued ahead, so no queue overflows
// unless the mesh is slower than the peer's own link. Standard output gets
// "linked" once the link is up, then each broadcast's GUID as it is queued;
// when all are on the wire the peer waits SETTLE seconds for the mesh to
// pass on the last ones.
//
// With --time-crypto it links to nothing and prints, as one JSON line, the
// nanoseconds one relayed copy of such a broadcast needs for its cipher and
// digest: decrypting its 2088 wire bytes, checking the MD5 of its header
// fields and payload, and encrypting the 2088 bytes for one outgoing link;
// each in a tight loop, and once after every one of a series of 33 ms sleeps
// ("cold"), as a node does it.
//
// usage: broadcast_flood_bench DIR HOST[:PORT] [--count N] [--size BYTES] [--rate N] [--settle S] [--fast]
//        broadcast_flood_bench --time-crypto [--size BYTES]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/hex.h"
#include "crypto/blowfish.h"
#include "files/search_request.h"
#include "msg/header.h"
#include "msg/queue.h"
#include "msg/queuelist.h"
#include "net/connection.h"
#include "platform/clock.h"
#include "tools/kestapeer/peer_options.h"
#include "tools/kestapeer/peer_session.h"

namespace {

// Broadcasts queued ahead on the link: enough to keep it busy between two
// ticks of a fast link, far below the 256 a queue holds.
constexpr int kQueueAhead = 32;

// u16 flags 0, then a zero byte: the empty query, which no host answers.
// The rest is filler that only makes the message as large as asked.
payload_ref flood_payload(int size) {
  payload_ref p = payload_ref::create(size);
  if (!p) return p;
  std::memset(p->data, 0, 3);
  for (int i = 3; i < size; i++) p->data[i] = uint8_t('a' + i % 26);
  return p;
}

class flood_command final : public peer_command {
 public:
  flood_command(int count, int size, double rate, int settle_ms)
      : count_(count), size_(size), rate_(rate), settle_ms_(settle_ms) {}

  void start(peer_session& s) override {
    // A marker for the caller, who may start measuring once the link is up.
    s.print("linked");
    top_up(s);
  }

  void tick(peer_session& s) override {
    top_up(s);
    const queue* q = s.n().links->link(0);
    if (!q) return;
    // Waiting for the link, not for answers: only a link that moves nothing
    // for --wait seconds ends in wait_over.
    if (q->conn()->total_sent != last_sent_bytes_) {
      last_sent_bytes_ = q->conn()->total_sent;
      s.restart_wait();
    }
    if (sent_ < count_) return;
    if (!drained_) {
      if (q->count() > 0 || q->conn()->tx_pending > 0) return;
      drained_ = true;
      drained_ms_ = s.elapsed_ms();
    }
    if (s.elapsed_ms() - drained_ms_ >= uint32_t(settle_ms_)) {
      std::fprintf(s.err(), "broadcast_flood: %d broadcasts of %d bytes on the wire after %u ms (%.1f a second)\n",
                   sent_, size_, drained_ms_, drained_ms_ ? sent_ * 1000.0 / drained_ms_ : 0.0);
      s.finish();
    }
  }

  void wait_over(peer_session& s) override {
    s.fail("the link moved nothing for " + std::to_string(s.opts().wait_seconds) + " s (" +
           std::to_string(sent_) + " of " + std::to_string(count_) + " sent)");
  }

 private:
  void top_up(peer_session& s) {
    queue* q = s.n().links->link(0);
    if (!q) return;
    // At a given rate: as many as are due since the start.
    int due = count_;
    if (rate_ > 0) due = std::min<int>(count_, int(double(s.elapsed_ms()) * rate_ / 1000.0) + 1);
    while (sent_ < due && q->count() < kQueueAhead) {
      msg_header h;
      h.payload = flood_payload(size_);
      if (!h.payload) {
        s.fail("out of memory");
        return;
      }
      h.type = MSG_SEARCH;
      h.length = uint16_t(size_);
      (void)s.n().links->send(h);
      s.print(hex_string(h.guid, 16));
      sent_++;
    }
  }

  int count_, size_;
  double rate_;
  int settle_ms_;
  int sent_ = 0;
  bool drained_ = false;
  uint32_t drained_ms_ = 0;
  uint32_t last_sent_bytes_ = 0;
};

using clk = std::chrono::steady_clock;

// The median of several rounds of `reps` calls of f, in nanoseconds per call.
template <typename F>
double median_ns(F&& f) {
  constexpr int kRounds = 9, kReps = 2000;
  std::vector<double> per_call;
  for (int r = 0; r < kRounds; r++) {
    const clk::time_point t0 = clk::now();
    for (int i = 0; i < kReps; i++) f();
    per_call.push_back(std::chrono::duration<double, std::nano>(clk::now() - t0).count() / kReps);
  }
  std::sort(per_call.begin(), per_call.end());
  return per_call[kRounds / 2];
}

int time_crypto(int size) {
  C_Blowfish rx, tx;
  const uint8_t key[16] = {7, 1, 4};
  rx.set_key(key, sizeof key);
  tx.set_key(key, sizeof key);
  const size_t wire = size_t(MSG_HEADER_SIZE + msg_padded_length(size));
  std::vector<uint8_t> buf(wire, 0x33);
  msg_header h;
  h.type = MSG_SEARCH;
  h.length = uint16_t(size);
  h.payload = flood_payload(size);
  msg_set_md5(h);
  volatile bool sink = false;
  const double dec = median_ns([&] { rx.decrypt_cumulative(buf.data(), buf.size()); });
  const double md5 = median_ns([&] { sink = msg_md5_ok(h); });
  const double enc = median_ns([&] { tx.encrypt_cumulative(buf.data(), buf.size()); });
  // A node does this work a few times a tick, after 33 ms asleep, on caches
  // and a core that others used meanwhile: the same work timed that way.
  constexpr int kColdSamples = 45;
  std::vector<double> cold_dec, cold_md5, cold_enc;
  for (int i = 0; i < kColdSamples; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(33));
    const clk::time_point t0 = clk::now();
    rx.decrypt_cumulative(buf.data(), buf.size());
    const clk::time_point t1 = clk::now();
    sink = msg_md5_ok(h);
    const clk::time_point t2 = clk::now();
    tx.encrypt_cumulative(buf.data(), buf.size());
    const clk::time_point t3 = clk::now();
    cold_dec.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
    cold_md5.push_back(std::chrono::duration<double, std::nano>(t2 - t1).count());
    cold_enc.push_back(std::chrono::duration<double, std::nano>(t3 - t2).count());
  }
  (void)sink;
  auto median = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("{\"wire_bytes\": %zu, \"payload_bytes\": %d, \"decrypt_ns\": %.1f, \"md5_ns\": %.1f, "
              "\"encrypt_ns\": %.1f, \"cold_decrypt_ns\": %.1f, \"cold_md5_ns\": %.1f, \"cold_encrypt_ns\": %.1f}\n",
              wire, size, dec, md5, enc, median(cold_dec), median(cold_md5), median(cold_enc));
  return 0;
}

[[noreturn]] void usage(const char* self) {
  std::fprintf(stderr,
               "usage: %s DIR HOST[:PORT] [--count N] [--size BYTES] [--rate N] [--settle S] [--fast]\n"
               "       %s --time-crypto [--size BYTES]\n",
               self, self);
  std::exit(PEER_USAGE);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> words;
  int count = 100, size = MSG_MAX_BCAST_PAYLOAD;
  double rate = 20, settle = 2;
  bool fast = false, crypto = false;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--count" && has_value) {
      count = std::atoi(argv[++i]);
    } else if (a == "--size" && has_value) {
      size = std::atoi(argv[++i]);
    } else if (a == "--rate" && has_value) {
      rate = std::atof(argv[++i]);
    } else if (a == "--settle" && has_value) {
      settle = std::atof(argv[++i]);
    } else if (a == "--fast") {
      fast = true;
    } else if (a == "--time-crypto") {
      crypto = true;
    } else if (a.rfind("--", 0) == 0) {
      usage(argv[0]);
    } else {
      words.push_back(a);
    }
  }
  // Three bytes hold the empty query; past 2048 a receiver drops the link.
  if (size < int(SEARCHREQUEST_FIXED + 1) || size > MSG_MAX_BCAST_PAYLOAD || count < 1 || rate < 0 ||
      settle < 0 || settle > 600) {
    std::fprintf(stderr, "broadcast_flood: --size is 3 to %d, --count at least 1, --rate and --settle (s) not "
                 "negative\n", int(MSG_MAX_BCAST_PAYLOAD));
    return PEER_USAGE;
  }
  if (crypto) {
    if (!words.empty()) usage(argv[0]);
    return time_crypto(size);
  }
  if (words.size() != 2) usage(argv[0]);

  peer_options o;
  o.dir = words[0];
  if (!peer_parse_host(words[1], o.host, o.port)) {
    std::fprintf(stderr, "broadcast_flood: bad HOST[:PORT] %s\n", words[1].c_str());
    return PEER_USAGE;
  }
  o.command = "flood";
  o.fast = fast;
  o.wait_seconds = 30;
  flood_command cmd(count, size, rate, int(settle * 1000));
  system_clock_source clock;
  peer_session session(clock, o, stdout, stderr);
  return session.run(cmd);
}
