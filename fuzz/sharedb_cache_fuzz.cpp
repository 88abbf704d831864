// The share cache: the input is a cache file. A cache that loads answers
// keyword searches and browsing, and saving it gives a file that loads to
// the same database (saved again, byte for byte the same).
#include <memory>
#include <string>

#include "files/search.h"
#include "msg/search_reply.h"
#include "files/sharedb.h"
#include "fuzz/fuzz_util.h"
#include "platform/file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static C_ShareDB db;
  static auto reply = std::make_unique<searchreply>();
  const std::string path = fuzz::write_scratch("default.pr2", data, size);
  if (!db.load(path)) {
    FUZZ_CHECK(db.file_count() == 0);
    return 0;
  }
  size_t items = 0;
  const searchreply_sink sink = [&](const searchreply& r) { items += size_t(r.numitems); };
  static const char* const queries[] = {"a", "\"mp3\" e", "/", "/N/", "/N/*s", "/N/s*", "/N/share/", "/N/a/b*"};
  for (const char* q : queries) {
    reply->clear();
    search_answer(db, q, "N", *reply, sink);
  }
  std::string path0, meta0;
  (void)db.find_file(0, &path0, &meta0, nullptr, nullptr);

  const std::string once = fuzz::scratch_dir() + "/once.pr2", twice = fuzz::scratch_dir() + "/twice.pr2";
  FUZZ_CHECK(db.save(once) == 0);
  const int32_t files = db.file_count();
  static C_ShareDB copy;
  FUZZ_CHECK(copy.load(once) && copy.file_count() == files);
  FUZZ_CHECK(copy.save(twice) == 0);
  std::string a, b;
  FUZZ_CHECK(read_whole_file(once, a) == 0 && read_whole_file(twice, b) == 0 && a == b);
  return 0;
}
