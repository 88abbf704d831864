#include "platform/console.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <string>

void message_box(const char* caption, const char* text) {
  std::string line = caption ? caption : "";
  line += ": ";
  line += text ? text : "";
  while (!line.empty() && line.back() == '\n') line.pop_back();
  line.push_back('\n');
  // One write so the line is not interleaved with log output.
  const char* p = line.data();
  size_t len = line.size();
  while (len > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    len -= size_t(n);
  }
}

bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

namespace {

// Reads one line byte by byte from the descriptor, so nothing beyond the
// line is consumed from a pipe (stdio would buffer ahead).
bool read_line_fd(char* buf, size_t size) {
  size_t n = 0;
  bool any = false;
  for (;;) {
    char c;
    ssize_t r = ::read(STDIN_FILENO, &c, 1);
    if (r < 0) {
      if (errno == EINTR) continue;
      buf[0] = 0;
      return false;
    }
    if (r == 0) break;
    any = true;
    if (c == '\n') break;
    if (n + 1 < size) buf[n++] = c;  // the rest of an over-long line is dropped
  }
  buf[n] = 0;
  if (n > 0 && buf[n - 1] == '\r') buf[--n] = 0;
  return any;
}

}  // namespace

bool read_password_line(char* buf, size_t size, bool echo_off) {
  if (!buf || size == 0) return false;
  buf[0] = 0;
  termios saved;
  bool restore = false;
  if (echo_off && stdin_is_terminal() && ::tcgetattr(STDIN_FILENO, &saved) == 0) {
    termios quiet = saved;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    quiet.c_lflag |= ECHONL;  // the user still sees the line end
    restore = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }
  bool ok = read_line_fd(buf, size);
  if (restore) (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  return ok;
}
