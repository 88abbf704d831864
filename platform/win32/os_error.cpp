#include "platform/os_error.h"

#include <string.h>
#include <windows.h>

#include "platform/win32/win_error.h"

namespace {

// The system's own message for a Win32 or Winsock code, without the line
// break FormatMessage ends it with.
std::string system_message(DWORD code) {
  char buf[512];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                           MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buf, sizeof buf, nullptr);
  while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r' || buf[n - 1] == ' ' || buf[n - 1] == '.')) n--;
  if (n == 0) return "error " + std::to_string(code);
  return std::string(buf, n);
}

}  // namespace

std::string os_error_text(int code) {
  if (code >= WIN32_ERROR_BASE) return system_message(DWORD(code - WIN32_ERROR_BASE));
  if (code >= WSABASEERR) return system_message(DWORD(code));
  char buf[256];
  if (strerror_s(buf, sizeof buf, code) != 0) return "error " + std::to_string(code);
  return std::string(buf);
}
