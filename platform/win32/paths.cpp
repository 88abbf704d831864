/*
 * Derives the program's folder, ini file and profile base from the running executable's path.
 * program_path() asks Windows, the _for functions work on text alone, and the program_ functions
 * join the two. If the lookup fails, the results are "", ".ini" and "default".
 */
#include "platform/paths.h"

#include <windows.h>

#include <string>

namespace {

// Windows takes both separators; the program's own path uses '\'.
size_t last_separator(const std::string& path) { return path.find_last_of("\\/"); }

}  // namespace

std::string program_path() {
  // Long paths: grow the buffer until the whole name fits.
  std::string buf(MAX_PATH, '\0');
  for (int i = 0; i < 6; i++) {
    // A name that was cut off returns the full buffer size, so the buffer doubles, from 260 to
    // 8320 on the sixth try.
    DWORD n = GetModuleFileNameA(nullptr, buf.data(), DWORD(buf.size()));
    if (n == 0) return std::string();
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
  return std::string();
}

std::string dir_of_path(const std::string& path) {
  size_t sep = last_separator(path);
  if (sep == std::string::npos) return std::string();
  return path.substr(0, sep + 1);
}

std::string ini_path_for(const std::string& program) {
  size_t sep = last_separator(program);
  size_t name_start = sep == std::string::npos ? 0 : sep + 1;
  size_t dot = program.rfind('.');
  // A dot in a folder name or at the start of the file name begins no extension: "C:\v1.2\app"
  // gives "C:\v1.2\app.ini".
  if (dot != std::string::npos && dot > name_start) return program.substr(0, dot + 1) + "ini";
  return program + ".ini";
}

std::string profile_base_for(const std::string& program) { return dir_of_path(program) + "default"; }

std::string program_dir() { return dir_of_path(program_path()); }
std::string program_ini_path() { return ini_path_for(program_path()); }
std::string program_profile_base() { return profile_base_for(program_path()); }

bool is_absolute_path(const std::string& path) {
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  if (!path.empty() && sep(path[0])) return true;
  // "C:x" is refused, being relative to that drive's current folder.
  return path.size() >= 3 && path[1] == ':' && sep(path[2]);
}
