#include "platform/os_error.h"

#include <string.h>

std::string os_error_text(int code) {
  char buf[256];
  // The GNU strerror_r may return a static string instead of filling buf.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  return std::string(strerror_r(code, buf, sizeof buf));
#else
  if (strerror_r(code, buf, sizeof buf) != 0) return "error " + std::to_string(code);
  return std::string(buf);
#endif
}
