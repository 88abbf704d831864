// The address book at its bound of 1,000 entries with every field filled:
// bytes per entry in memory (the entry itself, the vector holding it), the
// file's bytes per entry, and the time of a whole save (encode, temporary
// file, sync, rename) and of a load.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "net/address_book.h"
#include "net/address_policy.h"
#include "net/net_context.h"
#include "platform/clock.h"
#include "platform/file.h"

namespace {

void fill(address_book& b) {
  for (uint32_t i = 0; i < ADDRESS_BOOK_MAX; i++) {
    book_entry& e = address_book_put(b, ipv4_to_net(0x0B4D0000u + i), uint16_t(1337 + i % 7), 1798880000u + i);
    e.linked = 1798880000u;
    e.result = BOOK_LINKED;
    e.has_client_id = e.has_key = true;
    std::memset(e.client_id, int(0xA0 + i % 16), sizeof e.client_id);
    std::memset(e.key, int(0x10 + i % 64), sizeof e.key);
    std::snprintf(e.nick, sizeof e.nick, "server-%04u", i);
  }
}

std::string temp_path() {
  return (std::filesystem::temp_directory_path() / ("kesta_book_bench_" + std::to_string(::getpid()) + ".txt")).string();
}

void BM_AddressBookSave(benchmark::State& state) {
  manual_clock clock;
  net_context ctx(clock);
  fill(ctx.book);
  const std::string path = temp_path();
  for (auto _ : state) {
    ctx.book.dirty = true;
    if (address_book_save(ctx, path) != 0) state.SkipWithError("save failed");
  }
  std::string text;
  (void)read_whole_file(path, text);
  state.counters["file_bytes_per_entry"] = double(text.size()) / ADDRESS_BOOK_MAX;
  state.counters["memory_bytes_per_entry"] =
      double(sizeof(book_entry) * ctx.book.entries.capacity() + sizeof ctx.book) / ADDRESS_BOOK_MAX;
  (void)remove_file(path);
}
BENCHMARK(BM_AddressBookSave)->Unit(benchmark::kMillisecond);

void BM_AddressBookLoad(benchmark::State& state) {
  manual_clock clock;
  net_context ctx(clock);
  fill(ctx.book);
  const std::string path = temp_path();
  (void)address_book_save(ctx, path);
  for (auto _ : state) {
    address_book_load(ctx, path);
    benchmark::DoNotOptimize(ctx.book.entries.data());
  }
  if (ctx.book.entries.size() != ADDRESS_BOOK_MAX) state.SkipWithError("load lost entries");
  (void)remove_file(path);
}
BENCHMARK(BM_AddressBookLoad)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
