// Runs the built kestasrv in a temporary program directory and checks its
// command line, exit statuses and signal handling.
#ifndef _WIN32
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/ini_store.h"
#include "tests/platform/temp_dir.h"

namespace {

namespace fs = std::filesystem;

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = (dir_ / "kestasrv").string();
    fs::copy_file(std::string(KESTA_BINARY_DIR) + "/kestasrv", exe_);
    log_ = (dir_ / "stderr.txt").string();
  }

  void write_seed() {
    uint8_t seed[16];
    for (int i = 0; i < 16; i++) seed[i] = uint8_t(i);
    ASSERT_TRUE(ini_write_struct16((dir_ / "kestasrv.ini").string(), "config", "rngseedn", seed));
  }
  void write_profile(const std::string& body) { std::ofstream(dir_ / "default.pr0") << "[profile]\n" << body; }

  // Starts the program with stderr captured into a file; stdin is /dev/null.
  pid_t start(const std::vector<std::string>& args) {
    pid_t pid = fork();
    if (pid == 0) {
      int in = open("/dev/null", O_RDONLY);
      int err = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(in, 0);
      dup2(err, 2);
      dup2(err, 1);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(exe_.c_str()));
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(exe_.c_str(), argv.data());
      _exit(127);
    }
    return pid;
  }
  // Waits for the process to end (bounded); returns its exit status or -1.
  int wait_exit(pid_t pid, int seconds = 20) {
    for (int i = 0; i < seconds * 100; i++) {
      int st = 0;
      if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  std::string output() {
    std::ifstream f(log_);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // Waits until the output holds text (bounded).
  bool wait_output(const std::string& text, int seconds = 20) {
    for (int i = 0; i < seconds * 100; i++) {
      if (output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  int run(const std::vector<std::string>& args) { return wait_exit(start(args)); }

  temp_dir tmp_;
  fs::path dir_ = tmp_.path();
  std::string exe_, log_;
};

const char kUsageTail[] =
    "\n\nUsage: kestasrv <-i> | -d <logfile>\n\t -L print license\n\t -i interactive mode\n\t -d daemon mode (on "
    "linux this will put kestasrv in the background)\n\n\tkestasrv.ini must to be present on Windows\n\tthe "
    "config is default.pr0 to default.pr4\n\n";

TEST_F(ProcessTest, BadCommandLinesPrintUsageAndExitOne) {
  const std::vector<std::vector<std::string>> cases = {{}, {"-x"}, {"-i2"}, {"-d"}, {"-d", "a", "b"}, {"-"}};
  for (const auto& args : cases) {
    EXPECT_EQ(run(args), 1) << (args.empty() ? "(none)" : args[0]);
    std::string out = output();
    EXPECT_EQ(out.rfind("(1)Console :<", 0), 0u) << out;
    EXPECT_NE(out.find("> KESTA Server v1.5 beta2 (build 407)\n"), std::string::npos) << out;
    EXPECT_NE(out.find(kUsageTail), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(dir_ / "default.pr0"));
  }
}

TEST_F(ProcessTest, LicencePrintsAndExitsOne) {
  EXPECT_EQ(run({"-L"}), 1);
  std::string out = output();
  EXPECT_EQ(out.rfind("\n\nMIT License\n", 0), 0u) << out.substr(0, 100);
  EXPECT_NE(out.find("THE SOFTWARE IS PROVIDED \"AS IS\""), std::string::npos);
  EXPECT_EQ(out.find("loading config"), std::string::npos);
}

TEST_F(ProcessTest, MissingSeedStopsBeforeProfileWithStatusZero) {
  write_profile("nick=x\n");
  EXPECT_EQ(run({"-i"}), 0);
  std::string out = output();
  EXPECT_NE(out.find("Interactive!"), std::string::npos);
  EXPECT_NE(out.find("KESTA Server v1.5 beta2 (build 407) starting up..."), std::string::npos);
  EXPECT_NE(out.find("CRITICAL WARNING! You need to run kestasrv configs at least once with KESTA. \"" +
                     (dir_ / "kestasrv.ini").string() + "\" needs rngseedn value for security reasons!!! Exiting!"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("loading config"), std::string::npos);
}

TEST_F(ProcessTest, TermEndsRunCleanlyAndHupReloads) {
  write_seed();
  write_profile("nick=proc\nlisten=0\nloglevel=1\n");
  pid_t pid = start({"-i"});
  ASSERT_TRUE(wait_output("loading config from")) << output();
  // The server settles in its loop once the key prompt has read end of input.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  kill(pid, SIGHUP);
  ASSERT_TRUE(wait_output("SIGHUP, rereading config, rereading db")) << output();
  ASSERT_TRUE(wait_output("SIGHUP, rereading config, rereading db")) << output();
  for (int i = 0; i < 200; i++) {
    std::string out = output();
    size_t first = out.find("loading config from");
    if (first != std::string::npos && out.find("loading config from", first + 1) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string out = output();
  size_t first = out.find("loading config from");
  EXPECT_NE(out.find("loading config from", first + 1), std::string::npos) << out;
  kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0);
  out = output();
  EXPECT_NE(out.find("got SIGINT, setting global exit flag!"), std::string::npos) << out;
  EXPECT_NE(out.find("cleaning up"), std::string::npos) << out;
}

TEST_F(ProcessTest, DaemonModeLogsToFile) {
  write_seed();
  write_profile("listen=0\n");
  std::string logfile = (dir_ / "server.log").string();
  pid_t pid = start({"-d", logfile});
  ASSERT_TRUE(wait_output("Forking DAEMON!"));
  // The file is written through a buffer; give the server a moment to reach its loop.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0);
  EXPECT_NE(output().find("Forking DAEMON!"), std::string::npos);
  std::ifstream f(logfile);
  std::string s((std::istreambuf_iterator<char>(f)), {});
  EXPECT_NE(s.find("DAEMON!"), std::string::npos) << s;
  EXPECT_NE(s.find("cleaning up"), std::string::npos) << s;
}

TEST_F(ProcessTest, DaemonLogInMissingDirectorySilencesTheLog) {
  write_seed();
  write_profile("listen=0\n");
  pid_t pid = start({"-d", (dir_ / "no" / "such" / "x.log").string()});
  ASSERT_TRUE(wait_output("Forking DAEMON!"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0);
  std::string out = output();
  EXPECT_EQ(out.find("DAEMON!\n", out.find("Forking DAEMON!") + 15), std::string::npos) << out;
}

}  // namespace
#else
#include <gtest/gtest.h>

// These tests start Linux processes (fork, exec, signals). On Windows the
// programs are tested across processes by scripts/check.d/50-windows.
TEST(ProcessTest, NotOnWindows) { GTEST_SKIP() << "starts processes with fork and signals; see scripts/check.d/50-windows"; }
#endif
