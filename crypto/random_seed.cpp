// Start-up seeding of the generator from the value stored between runs.
#include <cstring>

#include "common/log.h"
#include "common/wipe.h"
#include "crypto/random.h"
#include "platform/file_system.h"
#include "platform/ini_store.h"

namespace {
const char* const SEED_SECTION = "config";
const char* const SEED_KEY = "rngseedn";
}  // namespace

bool random_seed_load(random_state& rs, const std::string& ini_path, C_Log& log) {
  file_system real;
  return random_seed_load(rs, ini_path, log, real);
}

bool random_seed_load(random_state& rs, const std::string& ini_path, C_Log& log, file_system& fs) {
  rs.bytes_needed = 256;
  secure_wipe(rs.state, sizeof rs.state);
  rs.output_available = 0;

  if (!ini_read_struct16(ini_path, SEED_SECTION, SEED_KEY, rs.state)) {
    log.write(LOG_CONSOLE,
              "CRITICAL WARNING! You need to run kestasrv configs at least once with KESTA. \"%s\" needs "
              "rngseedn value for security reasons!!! Exiting!",
              ini_path.c_str());
    return false;
  }
  rs.output_available = 0;
  rs.bytes_needed = 0;
  random_stir(rs, nullptr, 0);
  // The stored value is drawn from the live state, never the state itself,
  // so the file tells nothing about the outputs of this run.
  uint8_t next[16];
  (void)random_generate(rs, next, sizeof next);  // seeded just above
  if (!ini_write_struct16(fs, ini_path, SEED_SECTION, SEED_KEY, next)) {
    log.write(LOG_ERROR, "random: could not renew rngseedn in \"%s\"", ini_path.c_str());
  }
  secure_wipe(next, sizeof next);
  return true;
}
