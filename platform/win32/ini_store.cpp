#include "platform/ini_store.h"

#include <windows.h>

#include "platform/file.h"
#include "platform/file_system.h"

// The system's own private-profile functions: they read and write exactly
// the hex-and-checksum form of a structure, and keep the rest of the file.

namespace {

// A bare file name would send the profile functions to the Windows
// directory; name the current one instead.
std::string ini_file(const std::string& path) {
  if (path.find_first_of("\\/:") == std::string::npos) return ".\\" + path;
  return path;
}

}  // namespace

bool ini_read_struct16(const std::string& path, const std::string& section, const std::string& key,
                       uint8_t out[16]) {
  // The value must be exactly 16 bytes and a checksum byte in hex; the
  // structure function alone also takes longer values on some systems.
  char text[64];
  DWORD n = GetPrivateProfileStringA(section.c_str(), key.c_str(), "", text, sizeof text, ini_file(path).c_str());
  if (n != 34) return false;
  uint8_t buf[16];
  if (!GetPrivateProfileStructA(section.c_str(), key.c_str(), buf, sizeof buf, ini_file(path).c_str())) return false;
  for (int i = 0; i < 16; i++) out[i] = buf[i];
  return true;
}

bool ini_write_struct16(const std::string& path, const std::string& section, const std::string& key,
                        const uint8_t in[16]) {
  file_system real;
  return ini_write_struct16(real, path, section, key, in);
}

bool ini_write_struct16(file_system& fs, const std::string& path, const std::string& section,
                        const std::string& key, const uint8_t in[16]) {
  // The system function rewrites the file in place; it works on a copy
  // instead, which then replaces the file in one step, so a failure midway
  // never leaves a half-written seed.
  std::string old;
  int e = read_whole_file(path, old);
  if (e != 0 && file_exists(path)) return false;  // present but unreadable: never replace what we cannot keep
  const std::string work = path + ".edit" + std::to_string(static_cast<unsigned long>(GetCurrentProcessId()));
  if (write_file_atomically(work, old.data(), old.size()) != 0) return false;
  uint8_t buf[16];
  for (int i = 0; i < 16; i++) buf[i] = in[i];
  bool ok = WritePrivateProfileStructA(section.c_str(), key.c_str(), buf, sizeof buf, ini_file(work).c_str()) != 0;
  // The profile functions may cache a file; let go of the copy before it is read.
  (void)WritePrivateProfileStringA(nullptr, nullptr, nullptr, ini_file(work).c_str());
  std::string edited;
  if (ok) ok = read_whole_file(work, edited) == 0;
  (void)remove_file(work);
  return ok && write_file_atomically(fs, path, edited.data(), edited.size(), 0600) == 0;
}
