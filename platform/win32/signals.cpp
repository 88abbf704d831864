#include "platform/signals.h"

#include <signal.h>
#include <windows.h>

#include "platform/win32/console_events.h"
#include "platform/win32/reload_event.h"

std::atomic<int> g_reload_signal{0};
std::atomic<int> g_exit_signal{0};
std::atomic<int> g_status_signal{0};  // Windows has no SIGUSR1: never raised there

namespace {

void on_exit_signal(int sig) {
  g_exit_signal.store(sig);
  // The C runtime resets a handler to the default after it runs.
  (void)signal(sig, on_exit_signal);
}

// Set once, before the service starts; the handler has no context to carry it.
std::atomic<bool> g_session_events_left{false};

}  // namespace

void leave_session_events_to_service_manager(bool leave) { g_session_events_left.store(leave); }

// Runs on a thread of the system's own. The interrupt key asks for a
// reload; the break key, closing the window, log-off and shut-down raise
// SIGINT, which ends the run. Other events go on to the next handler.
BOOL WINAPI on_console_event(DWORD event) {
  if ((event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) && g_session_events_left.load()) return TRUE;
  switch (event) {
    case CTRL_C_EVENT:
      g_reload_signal.store(RELOAD_EVENT);
      return TRUE;
    case CTRL_BREAK_EVENT:
      (void)raise(SIGINT);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      (void)raise(SIGINT);
      // The system ends the process once this returns; wait here (within
      // the few seconds it grants) so the main loop can shut down in order.
      // The process exits from main, ending this thread with it.
      for (int i = 0; i < 90; i++) Sleep(50);
      return TRUE;
    default:
      return FALSE;
  }
}

int install_signal_handlers() {
  if (signal(SIGINT, on_exit_signal) == SIG_ERR) return EINVAL;
  if (signal(SIGTERM, on_exit_signal) == SIG_ERR) return EINVAL;
  if (!SetConsoleCtrlHandler(on_console_event, TRUE)) return EINVAL;
  // With processed input the interrupt key arrives as an event instead of
  // as a character in the input.
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (in != INVALID_HANDLE_VALUE && GetConsoleMode(in, &mode)) (void)SetConsoleMode(in, mode | ENABLE_PROCESSED_INPUT);
  return 0;
}

void restore_signal_handlers() {
  (void)SetConsoleCtrlHandler(on_console_event, FALSE);
  (void)signal(SIGINT, SIG_DFL);
  (void)signal(SIGTERM, SIG_DFL);
}

void signal_safe_write_stderr(const char* text) {
  if (!text) return;
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return;
  DWORD len = DWORD(lstrlenA(text));
  while (len > 0) {
    DWORD put = 0;
    if (!WriteFile(h, text, len, &put, nullptr) || put == 0) return;
    text += put;
    len -= put;
  }
}
