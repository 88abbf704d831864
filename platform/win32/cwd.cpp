/*
 * Asks Windows for the working directory; failure or an oversized path gives an empty string.
 */
#include <windows.h>

#include "platform/home_dir.h"

std::string current_directory() {
  char buf[MAX_PATH + 1];
  DWORD n = GetCurrentDirectoryA(sizeof buf, buf);
  if (n == 0 || n >= sizeof buf) return std::string();
  return std::string(buf, n);
}
