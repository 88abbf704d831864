/*
 * Both lookups share one helper that treats an empty variable as unset, so an empty value does not
 * turn into "/".
 */
#include "platform/home_dir.h"

#include <cstdlib>

namespace {

std::string dir_variable(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::string();
  std::string d(v);
  if (d.back() != '/') d += '/';
  return d;
}

}  // namespace

std::string kesta_home_dir() { return dir_variable(KESTA_HOME_VARIABLE); }

std::string credentials_dir() { return dir_variable("CREDENTIALS_DIRECTORY"); }
