#include "platform/console.h"

#include <windows.h>

#include <string>

namespace {

bool is_console(DWORD which) {
  HANDLE h = GetStdHandle(which);
  DWORD mode = 0;
  return h != INVALID_HANDLE_VALUE && h != nullptr && GetConsoleMode(h, &mode);
}

void write_all(HANDLE h, const char* p, DWORD len) {
  while (len > 0) {
    DWORD put = 0;
    if (!WriteFile(h, p, len, &put, nullptr) || put == 0) return;
    p += put;
    len -= put;
  }
}

// Reads one line byte by byte, so nothing beyond the line is taken from a pipe.
bool read_line_handle(HANDLE h, char* buf, size_t size) {
  size_t n = 0;
  bool any = false;
  for (;;) {
    char c;
    DWORD got = 0;
    if (!ReadFile(h, &c, 1, &got, nullptr)) {
      // A closed pipe is the end of input, not an error.
      if (GetLastError() == ERROR_BROKEN_PIPE) break;
      buf[0] = 0;
      return false;
    }
    if (got == 0) break;
    any = true;
    if (c == '\n') break;
    if (n + 1 < size) buf[n++] = c;
  }
  buf[n] = 0;
  if (n > 0 && buf[n - 1] == '\r') buf[--n] = 0;
  return any;
}

}  // namespace

void message_box(const char* caption, const char* text) {
  std::string line = caption ? caption : "";
  line += ": ";
  line += text ? text : "";
  while (!line.empty() && line.back() == '\n') line.pop_back();
  line.push_back('\n');
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (err != INVALID_HANDLE_VALUE && err != nullptr) write_all(err, line.data(), DWORD(line.size()));
  // A person at a console window also gets the box; a run whose output goes
  // to a pipe or file (a service, a script) must not wait for a click.
  if (is_console(STD_ERROR_HANDLE) && GetConsoleWindow() != nullptr)
    (void)MessageBoxA(nullptr, text ? text : "", caption ? caption : "", MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

bool stdin_is_terminal() { return is_console(STD_INPUT_HANDLE); }

bool stderr_is_terminal() { return is_console(STD_ERROR_HANDLE); }

bool read_password_line(char* buf, size_t size, bool echo_off) {
  if (!buf || size == 0) return false;
  buf[0] = 0;
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (in == INVALID_HANDLE_VALUE || in == nullptr) return false;
  DWORD saved = 0;
  bool restore = false;
  if (echo_off && GetConsoleMode(in, &saved)) {
    restore = SetConsoleMode(in, saved & ~DWORD(ENABLE_ECHO_INPUT)) != 0;
  }
  bool ok = read_line_handle(in, buf, size);
  if (restore) {
    (void)SetConsoleMode(in, saved);
    // The typed line end was not echoed either; end the prompt's line.
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    if (err != INVALID_HANDLE_VALUE && err != nullptr) write_all(err, "\r\n", 2);
  }
  return ok;
}
