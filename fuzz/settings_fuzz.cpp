// The profile: the input is a profile file that a node loads (every key it
// reads, the access list, the client id); then the entries it holds are
// saved and loaded again and must come back the same.
#include <string>
#include <utility>
#include <vector>

#include "core/node.h"
#include "fuzz/fuzz_util.h"

namespace {

using entries = std::vector<std::pair<std::string, std::string>>;

entries snapshot(const C_Settings& s) {
  entries out;
  for (int i = 0; i < s.count(); i++) out.emplace_back(s.name_at(i), s.value_at(i));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static manual_clock clock;
  static node* n = [] {
    node* p = new node(clock);
    p->log.close();
    // A forced address by name must not reach a real resolver.
    p->seams.lookup_host = [](const char*, uint32_t&) { return -1; };
    p->profile_base = fuzz::scratch_dir() + "/default";
    return p;
  }();
  const std::string path = fuzz::write_scratch("default.pr0", data, size);
  n->settings = std::make_unique<C_Settings>(std::string());
  profile_load(*n);
  n->log.close();
  n->log.threshold = LOG_DEBUG;
  (void)n->setting_int("loglevel", 2);

  const entries before = snapshot(*n->settings);
  const std::string copy = fuzz::scratch_dir() + "/copy.pr0";
  {
    C_Settings out(copy);
    for (const auto& [name, value] : before) out.set_string(name.c_str(), value.c_str());
    FUZZ_CHECK(out.save());
  }
  auto again = C_Settings::load(copy);
  FUZZ_CHECK(snapshot(*again) == before);
  return 0;
}
