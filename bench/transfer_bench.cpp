// A file served between two nodes over a real loopback link, both driven by
// the main loop's shape: every 33 ms a tick (admission, then `conspeed`'s
// run passes, each the transfer step followed by a run of the link list),
// here for both nodes in one thread, serving node first. The requesting node
// fetches the file with its own downloader (xfer_recv), so its windows and
// request timing are the real ones.
//
// The cap the throughput is measured against, and how it is derived:
//  - run passes: an upload sends at most one chunk per transfer step, and a
//    tick at conspeed 20000 has 8 of them: <= 8 chunks of 4096 bytes a tick;
//  - queue-fill pacing: a chunk leaves only while the link's queue holds
//    fewer than 64 messages; every run of the link list moves up to the
//    send window (32 KB at conspeed 20000 on both ends, about 7 chunk
//    messages) while a step adds one, so the queue stays nearly empty and
//    this never binds (the bench reports the fullest queue it saw);
//  - the window: a request names at most `window` chunks (32, then a
//    quarter more after every request answered in full, up to 64) and the
//    next one leaves only once all of them arrived. The requester sends it
//    in the tick that received the last chunk, and the server sees it in
//    the first run of its next tick, so that tick's first transfer step
//    finds nothing to send: W chunks take ceil((W + 1) / 8) ticks.
// Cap = total chunks * 4096 / (sum over the run's requests of
// ceil((W + 1) / 8)) / the measured tick period.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/hex.h"
#include "core/node.h"
#include "crypto/keystore.h"
#include "crypto/sha1.h"
#include "files/download_hooks.h"
#include "files/download_start.h"
#include "files/files_context.h"
#include "files/xfer_hooks.h"
#include "files/xfer_recv.h"
#include "msg/dispatch.h"
#include "msg/queue.h"
#include "msg/queuelist.h"
#include "net/admission.h"
#include "net/connection.h"
#include "net/listen.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "tests/msg/node_fixture.h"
#include "tests/platform/temp_dir.h"

namespace {

using clk = std::chrono::steady_clock;
constexpr int kConspeed = 20000;
constexpr uint32_t kTickSleepMs = 33;
constexpr uint64_t kChunk = 4096;

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

std::unique_ptr<files_context> make_node(clock_source& clock, uint32_t seed, int key, const char* nick) {
  auto ctx = std::make_unique<files_context>(clock);
  ctx->log.close();
  ctx->log.threshold = 0;
  ctx->rng.bytes_needed = 0;
  std::mt19937 gen(seed);
  for (auto& b : ctx->rng.state) b = uint8_t(gen());
  ctx->own_private_key = msgtest::cached_key(1024, key);
  private_key_hash(ctx->own_private_key, ctx->own_key_hash);
  for (int i = 0; i < 16; i++) ctx->prof.client_id[i] = uint8_t(seed * 31 + i);
  ctx->prof.nick = nick;
  ctx->prof.conspeed = kConspeed;
  install_message_handlers(*ctx);
  install_upload_handlers(*ctx);
  install_download_handlers(*ctx);
  return ctx;
}

void trust(files_context& ctx, const files_context& peer) {
  auto e = std::make_unique<public_key_entry>();
  e->key = msgtest::public_part(peer.own_private_key);
  key_hash(e->key, e->key_hash);
  ctx.trusted_keys.push_back(std::move(e));
}

// The part of main_tick that moves a transfer. max_fill, when given, is
// raised to the fullest the first link's queue was after a transfer step
// (the moment the pacing looks at it).
void tick(files_context& ctx, int* max_fill = nullptr) {
  admission_step(ctx);
  const int passes = run_passes_for(ctx.prof.conspeed);
  for (int i = 0; i < passes; i++) {
    uploads_step(ctx);
    downloads_step(ctx);
    if (max_fill && ctx.links->link_count() > 0) *max_fill = std::max(*max_fill, ctx.links->link(0)->count());
    ctx.links->run(ctx.prof.route);
  }
}

// Ticks a window-limited transfer of `chunks` chunks takes, following the
// downloader's window rule (see the top of the file).
uint64_t model_ticks(uint64_t chunks, int passes) {
  uint64_t ticks = 0;
  int window = 32;
  while (chunks > 0) {
    const uint64_t w = std::min<uint64_t>(chunks, uint64_t(window));
    ticks += (w + 1 + uint64_t(passes) - 1) / uint64_t(passes);
    chunks -= w;
    window = std::min(64, window + window / 4);
  }
  return ticks;
}

void BM_ServeFile(benchmark::State& state) {
  const uint64_t size = uint64_t(state.range(0)) << 20;
  temp_dir dir;
  const std::string share = dir.file("share"), dl = dir.file("dl");
  if (make_directory(share) != 0 || make_directory(dl) != 0) std::abort();
  std::vector<uint8_t> want_sha(20);
  {
    binary_file f;
    if (f.open_write(share + "/big.bin", FILE_CREATE_TRUNC) != 0) std::abort();
    std::mt19937 gen(7);
    std::vector<uint8_t> buf(1 << 20);
    sha1_ctx c;
    sha1_init(c);
    for (uint64_t done = 0; done < size; done += buf.size()) {
      for (auto& b : buf) b = uint8_t(gen());
      if (f.write(buf.data(), buf.size()) != 0) std::abort();
      sha1_update(c, buf.data(), buf.size());
    }
    sha1_final(c, want_sha.data());
  }

  for (auto _ : state) {
    system_clock_source clock;
    auto a = make_node(clock, 11, 0, "server");
    auto b = make_node(clock, 22, 1, "client");
    trust(*a, *b);
    trust(*b, *a);
    a->live_db = std::make_unique<C_ShareDB>();
    a->live_db->set_extlist("*");
    a->live_db->start_scan(share.c_str());
    while (a->live_db->scan_step(clock, 1000, nullptr) != SHAREDB_SCAN_IDLE) {
    }
    if (a->live_db->file_count() != 1) std::abort();
    const int32_t id = a->live_db->file(0).id;

    a->listener = std::make_unique<C_Listen>(*a, 0);
    if (!a->listener->listening()) std::abort();
    a->listen_port = a->listener->bound_port();
    auto c = std::make_unique<connection>(*b);
    c->open_outgoing("127.0.0.1", a->listen_port, nullptr);
    (void)c->send_bytes(LINK_CHECK_VALUE, int(LINK_CHECK_LEN));
    b->pending_links.push_back(std::move(c));
    for (int i = 0; i < 100000 && !(a->links->link_count() == 1 && b->links->link_count() == 1); i++) {
      admission_step(*a);
      admission_step(*b);
    }
    if (a->links->link_count() != 1) std::abort();
    // Let the link settings (32 KB windows) and announcements cross.
    for (int i = 0; i < 10; i++) {
      tick(*a);
      tick(*b);
    }

    char hex[33];
    hex_encode(a->prof.client_id, 16, hex);
    if (begin_download(*b, {.key = std::string(hex) + ":" + std::to_string(id), .path = "big.bin", .dir = dl})
            .outcome != download_outcome::started)
      std::abort();

    const clk::time_point t0 = clk::now();
    double a_cpu = 0;
    uint64_t ticks = 0;
    int max_fill = 0;
    while (!b->downloads.empty()) {
      const double c0 = thread_cpu_seconds();
      tick(*a, &max_fill);
      a_cpu += thread_cpu_seconds() - c0;
      tick(*b);
      ticks++;
      clock.sleep_ms(kTickSleepMs);
      if (ticks > 100000) std::abort();
    }
    const double wall = std::chrono::duration<double>(clk::now() - t0).count();

    std::string got;
    if (read_whole_file(dl + "/big.bin", got) != 0 || got.size() != size) std::abort();
    std::vector<uint8_t> got_sha(20);
    sha1(got.data(), got.size(), got_sha.data());
    if (got_sha != want_sha) std::abort();

    const int passes = run_passes_for(kConspeed);
    const uint64_t chunks = size / kChunk;
    const double tick_s = wall / double(ticks);
    const double rate = double(size) / wall;
    const double pass_cap = double(passes) * double(kChunk) / tick_s;
    const double cap = double(chunks) * double(kChunk) / (double(model_ticks(chunks, passes)) * tick_s);
    state.counters["MiB_per_s"] = rate / 1048576.0;
    state.counters["tick_ms"] = tick_s * 1000.0;
    state.counters["run_pass_cap_MiB_per_s"] = pass_cap / 1048576.0;
    state.counters["cap_MiB_per_s"] = cap / 1048576.0;
    state.counters["fraction_of_cap"] = rate / cap;
    state.counters["fraction_of_run_pass_cap"] = rate / pass_cap;
    state.counters["server_cpu_share"] = a_cpu / wall;
    state.counters["max_queue_fill"] = max_fill;
    state.SetIterationTime(wall);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}
// Arg: file size in MiB.
BENCHMARK(BM_ServeFile)->Arg(64)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The serving node's work per chunk without the network: reading 4096 bytes
// at the position, framing the reply and queueing it (the link list's
// cipher and digest come on top when the link runs).
void BM_SendChunkOnly(benchmark::State& state) {
  temp_dir dir;
  const std::string path = dir.file("f.bin");
  {
    binary_file f;
    if (f.open_write(path, FILE_CREATE_TRUNC) != 0) std::abort();
    std::vector<uint8_t> buf(1 << 20, 0x5A);
    if (f.write(buf.data(), buf.size()) != 0) std::abort();
  }
  binary_file f;
  if (f.open_read(path) != 0) std::abort();
  int64_t pos = 0;
  for (auto _ : state) {
    payload_ref p = filesendreply::make_data_payload(int32_t(pos / 4096), 4096);
    if (f.seek(pos) != pos) std::abort();
    benchmark::DoNotOptimize(f.read(p->data + FILESENDREPLY_DATA_OFFSET, 4096));
    msg_header h;
    h.type = MSG_FILE_REPLY;
    h.length = uint16_t(p->length);
    h.payload = std::move(p);
    msg_set_md5(h);
    pos = (pos + 4096) % (1 << 20);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 4096);
}
BENCHMARK(BM_SendChunkOnly);

}  // namespace

BENCHMARK_MAIN();
