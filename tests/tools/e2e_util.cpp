/*
 * Starts programs, waits for them against a steady-clock deadline and moves whole files in and out
 * of strings. run chains the rest: spawn forks the program with its output in two files, wait_exit
 * polls it until it ends or is killed, and slurp reads the files back before they are removed. The
 * first call that sees a process end reaps it, be it wait_exit, stop or running, so its exit
 * status can be had just once. The process part is built for POSIX only.
 */
#include "tests/tools/e2e_util.h"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/socket.h"

namespace e2e {

std::string program(const std::string& name) { return std::string(KESTA_BINARY_DIR) + "/" + name; }

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void spill(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

uint16_t free_port() {
  socket_handle s;
  if (s.create_tcp() != 0 || s.bind_any(0) != 0) return 0;
  return s.local_port();
}

#ifndef _WIN32
// Processes are started with fork and exec: Linux only.
child spawn(const std::string& exe, const std::vector<std::string>& args, const fs::path& cwd, const fs::path& out,
            const fs::path& err) {
  child c;
  c.out = out;
  c.err = err;
  std::vector<std::string> argv_text{exe};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers go into argv_text, so it must be complete before this loop and must outlive
  // execv.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // _exit skips the exit handlers and buffers copied from the parent. 126 means the setup
    // failed, 127 below that exec did.
    if (in < 0 || o < 0 || e < 0 || chdir(cwd.c_str()) != 0) _exit(126);
    dup2(in, 0);
    dup2(o, 1);
    dup2(e, 2);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  c.pid = pid;
  return c;
}

int wait_exit(pid_t pid, int seconds) {
  if (pid <= 0) return -1;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    if (r < 0) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

int stop(pid_t pid, int sig, int seconds) {
  if (pid <= 0) return -1;
  kill(pid, sig);
  return wait_exit(pid, seconds);
}

bool running(pid_t pid) {
  if (pid <= 0) return false;
  int st = 0;
  // waitpid gives 0 while the child lives. Once this call has reaped it, a later wait_exit returns
  // -1.
  return waitpid(pid, &st, WNOHANG) == 0;
}

result run(const std::string& exe, const std::vector<std::string>& args, const fs::path& cwd, int seconds) {
  static int serial = 0;
  fs::path base = fs::temp_directory_path() / ("kesta_e2e_run_" + std::to_string(getpid()) + "_" +
                                               std::to_string(serial++));
  child c = spawn(exe, args, cwd, base.string() + ".out", base.string() + ".err");
  result r;
  r.status = wait_exit(c.pid, seconds);
  r.out = slurp(c.out);
  r.err = slurp(c.err);
  std::error_code ec;
  fs::remove(c.out, ec);
  fs::remove(c.err, ec);
  return r;
}

#endif

bool eventually_impl(bool (*pred)(void*), void* arg, int seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    // Tested before the clock, so the predicate runs at least once even with seconds at 0.
    if (pred(arg)) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace e2e
