// Process signals: SIGHUP asks for a profile reload, SIGINT and SIGTERM for
// exit, SIGUSR1 for the status in the log; SIGPIPE is ignored. The handlers
// only store the signal number into these flags (0 = none); the main thread
// polls and clears them. They are the process's only true globals, because
// a signal handler has no context.
#pragma once
#include <atomic>

extern std::atomic<int> g_reload_signal;  // last reload signal number, 0 = none pending
extern std::atomic<int> g_exit_signal;    // last exit signal number, 0 = none pending
extern std::atomic<int> g_status_signal;  // SIGUSR1 arrived, 0 = none pending
static_assert(std::atomic<int>::is_always_lock_free, "signal flags must be lock-free");

// Installs the handlers (sigaction, SA_RESTART). Returns 0 or errno.
[[nodiscard]] int install_signal_handlers();
// Puts the default actions back (for tests and a clean exit).
void restore_signal_handlers();
// Reads and clears a flag in one step; returns the signal number or 0.
inline int take_signal(std::atomic<int>& flag) { return flag.exchange(0); }
// Writes a ready-made text with write(2) to standard error; safe inside a
// signal handler (no allocation, no locks).
void signal_safe_write_stderr(const char* text);
