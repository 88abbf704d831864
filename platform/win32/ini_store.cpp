#include "platform/ini_store.h"

#include <windows.h>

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
  uint8_t buf[16];
  for (int i = 0; i < 16; i++) buf[i] = in[i];
  return WritePrivateProfileStructA(section.c_str(), key.c_str(), buf, sizeof buf, ini_file(path).c_str()) != 0;
}
