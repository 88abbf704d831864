/*
 * Returns getcwd's answer; a path that does not fit PATH_MAX gives "".
 */
#include <unistd.h>

#include <climits>

#include "platform/home_dir.h"

std::string current_directory() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}
