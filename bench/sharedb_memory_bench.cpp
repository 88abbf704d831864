// Memory of a share database of 1,000,000 files in 1,000 directories, as
// loaded from its cache: bytes per file taken from the system (arena
// blocks and table indexes) with and without the name and directory
// texts themselves. Also times the load and a find by id at the end of
// the table (the linear walk a file request makes).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "files/sharedb.h"
#include "platform/file.h"

namespace {

constexpr uint32_t DIRS = 1000;
constexpr uint32_t FILES_PER_DIR = 1000;
constexpr uint32_t FILES = DIRS * FILES_PER_DIR;

// Folder 250 lands in group 250 / 100 = 2, giving "/srv/share/group02/folder0250".
std::string dir_path(uint32_t d) {
  char p[64];
  std::snprintf(p, sizeof p, "/srv/share/group%02u/folder%04u", d / 100, d);
  return p;
}
std::string file_name(uint32_t d, uint32_t f) {
  char n[64];
  std::snprintf(n, sizeof n, "document_%04u_%04u.dat", d, f);
  return n;
}

// Writes the cache of the synthetic database straight in its file format.
bool write_cache(const std::string& path) {
  binary_file out;
  if (out.open_write(path, FILE_CREATE_TRUNC) != 0) return false;
  std::vector<uint8_t> buf;
  // The buffer is emptied even when the write fails, so a caller must stop on false.
  auto flush = [&]() {
    bool ok = out.write(buf.data(), buf.size()) == 0;
    buf.clear();
    return ok;
  };
  auto le32 = [&](uint32_t v) {
    uint8_t b[4];
    put_le32(b, v);
    buf.insert(buf.end(), b, b + 4);
  };
  // Appends a fixed-width, zero-padded field. The text must be shorter than the field, as nothing
  // here cuts it; the longest path is 29 characters and the longest name 22.
  auto text = [&](const std::string& s, size_t field) {
    size_t at = buf.size();
    buf.resize(at + field, 0);
    std::memcpy(buf.data() + at, s.data(), s.size());
  };
  // Used for both the header total and the file records, so the two agree. Directory 2, file 5
  // gets 100000 + 14 + 5 = 100019 bytes.
  auto size_of = [](uint32_t d, uint32_t f) { return 100000 + d * 7 + f; };
  uint64_t total = 0;
  for (uint32_t d = 0; d < DIRS; d++)
    for (uint32_t f = 0; f < FILES_PER_DIR; f++) total += size_of(d, f);
  le32(SHAREDB_CACHE_MAGIC);
  le32(uint32_t(DIRS * SHAREDB_CACHE_DIR_RECORD + uint64_t(FILES) * SHAREDB_CACHE_FILE_RECORD + 24));
  // The total of 103,996,000,000 bytes does not fit 32 bits, so it is split into whole MiB, 99178,
  // and the remaining 329472 bytes.
  le32(uint32_t(total >> 20));
  le32(uint32_t(total & 0xFFFFF));
  le32(1100000000u);
  le32(DIRS);
  le32(FILES);
  for (uint32_t d = 0; d < DIRS; d++) {
    text(dir_path(d), 1024);
    // 10 is the length of that root, so it must change together with dir_path.
    le32(10);  // root "/srv/share"
  }
  le32(FILES);
  for (uint32_t d = 0; d < DIRS; d++) {
    for (uint32_t f = 0; f < FILES_PER_DIR; f++) {
      uint32_t size = size_of(d, f);
      text(file_name(d, f), 260);
      text("", 64);
      le32(d);
      le32(size);
      le32(0);
      le32(1000000000u + f);
      // Ids run from 0 to 999,999 in record order, which puts id FILES - 1 in the last record;
      // BM_FindLastOfMillion depends on this.
      le32(d * FILES_PER_DIR + f);
    }
    // Checked once per directory, so the buffer passes 8 MiB by at most one directory's records,
    // 1000 * 344 bytes, and the whole image is never held.
    if (buf.size() > (8u << 20) && !flush()) return false;
  }
  return flush();
}

// dir is set before the cache is written, so the destructor also removes a partly written one. ok
// stays false if either step fails.
struct cache_holder {
  cache_holder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kesta_memory_bench_XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return;
    dir = tmpl;
    path = dir + "/default.pr2";
    ok = write_cache(path);
  }
  ~cache_holder() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  std::string dir, path;
  bool ok = false;
};

// Built on first use, shared by both benchmarks and deleted at exit.
cache_holder& cache() {
  static cache_holder c;
  return c;
}

void BM_LoadMillionFiles(benchmark::State& state) {
  if (!cache().ok) {
    state.SkipWithError("cannot write the cache");
    return;
  }
  C_ShareDB db;
  for (auto _ : state) {
    if (!db.load(cache().path)) state.SkipWithError("load failed");
  }
  if (db.file_count() != int32_t(FILES)) {
    state.SkipWithError("wrong file count");
    return;
  }
  // Counts each text with its terminator, so that subtracting the sum leaves the records and
  // indexes alone.
  size_t texts = 0;
  for (int32_t i = 0; i < db.dir_count(); i++) texts += std::strlen(db.dir(i).path) + 1;
  for (int32_t i = 0; i < db.file_count(); i++) texts += std::strlen(db.file(i).name) + 1;
  const double used = double(db.memory_used());
  state.counters["files"] = double(db.file_count());
  state.counters["bytes_per_file"] = used / FILES;
  state.counters["bytes_per_file_without_texts"] = (used - double(texts)) / FILES;
  state.counters["text_bytes_per_file"] = double(texts) / FILES;
  state.counters["share_file_size"] = double(sizeof(share_file));
  state.counters["MB_total"] = used / 1e6;
}
BENCHMARK(BM_LoadMillionFiles)->Unit(benchmark::kMillisecond)->Iterations(3);

// The load is done before the loop, so only the walk to the last record is timed.
void BM_FindLastOfMillion(benchmark::State& state) {
  if (!cache().ok) {
    state.SkipWithError("cannot write the cache");
    return;
  }
  C_ShareDB db;
  if (!db.load(cache().path)) {
    state.SkipWithError("load failed");
    return;
  }
  std::string path;
  for (auto _ : state) {
    bool found = db.find_file(int32_t(FILES - 1), &path, nullptr, nullptr, nullptr);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_FindLastOfMillion)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
