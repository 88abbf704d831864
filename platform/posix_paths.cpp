#include "platform/paths.h"

#include <climits>
#include <cstdlib>

std::string program_path() {
  char* real = ::realpath("/proc/self/exe", nullptr);
  if (!real) return std::string();
  std::string s(real);
  std::free(real);
  return s;
}

std::string dir_of_path(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  return path.substr(0, slash + 1);
}

std::string ini_path_for(const std::string& program) {
  size_t slash = program.rfind('/');
  size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = program.rfind('.');
  // Only a dot inside the file name (not its first character, which would
  // make a hidden name, nor in a directory) starts an extension.
  if (dot != std::string::npos && dot > name_start) return program.substr(0, dot + 1) + "ini";
  return program + ".ini";
}

std::string profile_base_for(const std::string& program) { return dir_of_path(program) + "default"; }

std::string program_dir() { return dir_of_path(program_path()); }
std::string program_ini_path() { return ini_path_for(program_path()); }
std::string program_profile_base() { return profile_base_for(program_path()); }

bool is_absolute_path(const std::string& path) { return !path.empty() && path[0] == '/'; }
