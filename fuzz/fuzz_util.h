// Shared pieces of the fuzz targets: a check that aborts (so libFuzzer
// records the input), a silent log, and a scratch folder for the targets
// whose readers take a path.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/log.h"
#include "platform/clock.h"

// A failed round trip is a finding like a crash: abort so the input is kept.
#define FUZZ_CHECK(cond)                                                              \
  do {                                                                                \
    if (!(cond)) {                                                                    \
      std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                   \
    }                                                                                 \
  } while (0)

namespace fuzz {

// A log that formats every line (threshold 6) and writes none.
struct quiet_log {
  quiet_log() : log(clock) {
    log.close();
    log.threshold = LOG_DEBUG;
  }
  manual_clock clock;
  C_Log log;
};

// A folder of this process, removed with everything in it at exit. Under
// /dev/shm when there is one, so the path readers cost no disk.
const std::string& scratch_dir();
// Writes data to scratch_dir() + "/" + name and returns the path.
std::string write_scratch(const std::string& name, const uint8_t* data, size_t len);

}  // namespace fuzz
