/*
 * Turns asynchronous signals into numbers parked in three atomic flags for ordinary code to pick
 * up later. Both installing and restoring go through set_action. A flag holds one number, so
 * SIGTERM arriving after an unread SIGINT replaces it.
 */
#include "platform/signals.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

std::atomic<int> g_reload_signal{0};
std::atomic<int> g_exit_signal{0};
std::atomic<int> g_status_signal{0};

namespace {

// Only lock-free atomic stores: nothing else is safe in a handler.
void on_reload(int sig) { g_reload_signal.store(sig); }
void on_exit(int sig) { g_exit_signal.store(sig); }
void on_status(int sig) { g_status_signal.store(sig); }

int set_action(int sig, void (*handler)(int)) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  return sigaction(sig, &sa, nullptr) == 0 ? 0 : errno;
}

}  // namespace

// Stops at the first failure; handlers installed before it stay in place.
int install_signal_handlers() {
  if (int e = set_action(SIGHUP, on_reload)) return e;
  if (int e = set_action(SIGINT, on_exit)) return e;
  if (int e = set_action(SIGTERM, on_exit)) return e;
  if (int e = set_action(SIGUSR1, on_status)) return e;
  return set_action(SIGPIPE, SIG_IGN);
}

// SIGPIPE is not among these, so it stays ignored if it was.
void restore_signal_handlers() {
  (void)set_action(SIGHUP, SIG_DFL);
  (void)set_action(SIGINT, SIG_DFL);
  (void)set_action(SIGTERM, SIG_DFL);
  (void)set_action(SIGUSR1, SIG_DFL);
}

void signal_safe_write_stderr(const char* text) {
  if (!text) return;
  size_t len = strlen(text);
  while (len > 0) {
    ssize_t n = ::write(STDERR_FILENO, text, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // write may take only part of the text; go on from the first unsent byte.
    text += n;
    len -= size_t(n);
  }
}
