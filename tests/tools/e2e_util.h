// Helpers for tests that run the built programs as separate processes:
// starting and stopping them by pid, bounded waits, files and free ports.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace e2e {

namespace fs = std::filesystem;

// The built programs.
std::string program(const std::string& name);  // KESTA_BINARY_DIR "/" + name

std::string slurp(const fs::path& p);
void spill(const fs::path& p, const std::string& text);

// A TCP port nobody listens on right now: bound to port 0, read, released.
uint16_t free_port();

// A process started with its standard input from /dev/null and its output
// in two files.
struct child {
  pid_t pid = -1;
  fs::path out, err;
};
// Starts exe with args in the working directory cwd.
child spawn(const std::string& exe, const std::vector<std::string>& args, const fs::path& cwd, const fs::path& out,
            const fs::path& err);
// Waits up to seconds for the process to end; its exit status, or -1 after
// killing it (SIGKILL) when the time ran out or a signal ended it.
int wait_exit(pid_t pid, int seconds);
// Sends sig, then waits as wait_exit does.
int stop(pid_t pid, int sig, int seconds);
// Whether the process has not ended yet (reaps it when it has).
bool running(pid_t pid);

struct result {
  int status = -1;
  std::string out, err;
};
// Runs exe to its end (at most seconds) in cwd and collects its output.
result run(const std::string& exe, const std::vector<std::string>& args, const fs::path& cwd, int seconds = 60);

// Polls until pred holds or seconds pass.
template <class Pred>
bool eventually(Pred pred, int seconds);
bool eventually_impl(bool (*pred)(void*), void* arg, int seconds);
template <class Pred>
bool eventually(Pred pred, int seconds) {
  return eventually_impl([](void* p) { return (*static_cast<Pred*>(p))(); }, &pred, seconds);
}

}  // namespace e2e
