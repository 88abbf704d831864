// What the web console adds to the main loop: the tick that publishes (once
// every 250 ms: the status copy with every link) and the ticks in between,
// for a node with 0, 8 and 64 links and 50 log lines kept.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "console/publisher.h"
#include "core/node.h"
#include "msg/queue.h"
#include "net/connection.h"
#include "platform/clock.h"

namespace {

struct bench_node {
  explicit bench_node(int links) {
    dir = std::filesystem::temp_directory_path() / ("kesta_console_bench_" + std::to_string(links));
    std::filesystem::create_directories(dir);
    n = std::make_unique<node>(clock);
    n->log.close();
    n->profile_base = (dir / "default").string();
    std::ofstream(n->profile_base + ".pr0") << "[profile]\nnick=bench\n";
    n->rng.bytes_needed = 0;
    profile_load(*n);
    n->links = std::make_unique<queuelist>(*n, nullptr, QUEUELIST_MAX_TTL);
    for (int i = 0; i < links; i++) {
      auto c = std::make_unique<connection>(*n);
      c->remote_addr = make_ipv4_sockaddr(0x0100007Fu, uint16_t(4000 + i));
      n->links->add_link(std::make_unique<queue>(*n, QUEUE_LINK_CAPACITY, std::move(c), 64));
    }
  }
  ~bench_node() {
    n.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  manual_clock clock;
  std::filesystem::path dir;
  std::unique_ptr<node> n;
};

void BM_PublishingTick(benchmark::State& state) {
  bench_node b(int(state.range(0)));
  snapshot_slot slot;
  console_publisher pub(slot);
  for (int i = 0; i < 50; i++) pub.add_log_line(4, "(4)Warning :<26/12/25 10:40:24:5> a warning line of usual length");
  for (auto _ : state) {
    b.clock.advance_ms(CONSOLE_PUBLISH_MS);
    pub.tick(*b.n);
  }
}
BENCHMARK(BM_PublishingTick)->Arg(0)->Arg(8)->Arg(64);

void BM_QuietTick(benchmark::State& state) {
  bench_node b(8);
  snapshot_slot slot;
  console_publisher pub(slot);
  pub.tick(*b.n);
  for (auto _ : state) pub.tick(*b.n);
}
BENCHMARK(BM_QuietTick);

}  // namespace

BENCHMARK_MAIN();
