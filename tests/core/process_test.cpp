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

// Each test gets its own folder with a private copy of the server, which keeps its settings, lock
// and downloads beside the executable unless KESTA_HOME says otherwise. Tests write the seed and
// profile first, start the process, wait for a log line that proves it has got far enough, and
// then signal it or read its exit status.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = (dir_ / "kestasrv").string();
    fs::copy_file(std::string(KESTA_BINARY_DIR) + "/kestasrv", exe_);
    log_ = (dir_ / "stderr.txt").string();
  }

  // Stores 16 fixed bytes as the seed the server demands at start-up. Without them it exits before
  // it reads the profile, so each test that needs a running server calls this first.
  void write_seed() {
    uint8_t seed[16];
    for (int i = 0; i < 16; i++) seed[i] = uint8_t(i);
    ASSERT_TRUE(ini_write_struct16((dir_ / "kestasrv.ini").string(), "config", "rngseedn", seed));
  }
  void write_profile(const std::string& body) { std::ofstream(dir_ / "default.pr0") << "[profile]\n" << body; }

  // Starts the program with stderr captured into a file; stdin is /dev/null.
  pid_t start(const std::vector<std::string>& args, const std::string& env = "", const std::string& exe = "") {
    const std::string program = exe.empty() ? exe_ : exe;
    pid_t pid = fork();
    if (pid == 0) {
      // putenv keeps the pointer instead of copying the text, which is fine because env outlives
      // the execv below. Setting it in the child leaves the test program's own environment
      // unchanged for later tests.
      if (!env.empty()) putenv(const_cast<char*>(env.c_str()));
      int in = open("/dev/null", O_RDONLY);
      // O_TRUNC empties the capture at every start, so output() shows only the latest run and text
      // from an earlier one cannot satisfy a wait.
      int err = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(in, 0);
      // Both streams are duplicates of one descriptor and share its file offset, so standard
      // output and standard error append after each other instead of overwriting.
      dup2(err, 2);
      dup2(err, 1);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(program.c_str()));
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      // execv finds the end of the arguments by this null pointer.
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      // Reached only when execv fails. _exit skips the exit handlers and the buffered output
      // inherited from the test program, which would otherwise run or be printed twice.
      _exit(127);
    }
    return pid;
  }
  // Waits for the process to end (bounded); returns its exit status or -1.
  int wait_exit(pid_t pid, int seconds = 20) {
    // The limit is counted in 10 ms sleeps: 20 seconds make 2000 tries. WNOHANG makes waitpid
    // return 0 while the process still runs, and a death by signal gives -1 rather than a status.
    for (int i = 0; i < seconds * 100; i++) {
      int st = 0;
      if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // After the time-out the process is killed and then waited for without WNOHANG, so no zombie
    // is left and nothing still writes into the folder when the test ends.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  static std::string slurp(const std::string& path) {
    // A file that does not exist yet reads as an empty string, so the polling helpers can start
    // before the server has created it.
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  std::string output() { return slurp(log_); }
  // Waits until the file at path holds text at least `times` times (bounded).
  static bool wait_text(const std::string& path, const std::string& text, int times = 1, int seconds = 20) {
    // The file is read again from its start on each try, so occurrences are counted over the whole
    // run. To wait for a repeated line, ask for the total: 2 for the second config load, not 1
    // more.
    for (int i = 0; i < seconds * 100; i++) {
      std::string s = slurp(path);
      int found = 0;
      for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) found++;
      if (found >= times) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  bool wait_output(const std::string& text, int times = 1) { return wait_text(log_, text, times); }
  // Waits until the process catches SIGHUP and SIGTERM (bounded): before
  // that a signal would end it by its default action. For a run whose log
  // is silenced, so no line can tell.
  static bool wait_handlers(pid_t pid, int seconds = 20) {
    const unsigned long long want = (1ull << (SIGHUP - 1)) | (1ull << (SIGTERM - 1));
    const std::string status = "/proc/" + std::to_string(pid) + "/status";
    for (int i = 0; i < seconds * 100; i++) {
      std::ifstream f(status);
      std::string line;
      while (std::getline(f, line))
        if (line.rfind("SigCgt:", 0) == 0 && (std::stoull(line.substr(7), nullptr, 16) & want) == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  int run(const std::vector<std::string>& args) { return wait_exit(start(args)); }
  // Ends a started server; its exit status.
  int stop(pid_t pid) {
    // Call this only once a log line has shown that the server is up. Before its handlers are
    // installed the signal would end it by default action, and the result would be -1 instead of
    // 0.
    kill(pid, SIGTERM);
    return wait_exit(pid);
  }

  // The order matters: members are initialized as declared, and dir_ takes its path from tmp_.
  temp_dir tmp_;
  fs::path dir_ = tmp_.path();
  std::string exe_, log_;
};

// This is matched character for character, so a change to the usage text in the server needs the
// same change here.
const char kUsageTail[] =
    "\n\nUsage: kestasrv <-i> | -d <logfile>\n\t -L print license\n\t -i interactive mode\n\t -d daemon mode (on "
    "linux this will put kestasrv in the background)\n\n\tkestasrv.ini must to be present on Windows\n\tthe "
    "config is default.pr0 to default.pr4\n\n";

// The cases cover no argument, an unknown option, extra letters after a valid one, -d without its
// file or with one argument too many, and a lone dash.
TEST_F(ProcessTest, BadCommandLinesPrintUsageAndExitOne) {
  const std::vector<std::vector<std::string>> cases = {{}, {"-x"}, {"-i2"}, {"-d"}, {"-d", "a", "b"}, {"-"}};
  for (const auto& args : cases) {
    EXPECT_EQ(run(args), 1) << (args.empty() ? "(none)" : args[0]);
    std::string out = output();
    // The output must begin with this prefix. What stands between the angle brackets is not
    // compared; the check after it picks up again at the closing bracket.
    EXPECT_EQ(out.rfind("(1)Console :<", 0), 0u) << out;
    EXPECT_NE(out.find("> KESTA Server v1.5 beta2 (build 407)\n"), std::string::npos) << out;
    EXPECT_NE(out.find(kUsageTail), std::string::npos) << out;
    // A rejected command line must leave the folder alone, so no default profile may have been
    // created.
    EXPECT_FALSE(fs::exists(dir_ / "default.pr0"));
  }
}

TEST_F(ProcessTest, LicencePrintsAndExitsOne) {
  // Printing the licence ends with status 1, the same as a usage error, so the status alone cannot
  // tell the two apart.
  EXPECT_EQ(run({"-L"}), 1);
  std::string out = output();
  EXPECT_EQ(out.rfind("\n\nMIT License\n", 0), 0u) << out.substr(0, 100);
  EXPECT_NE(out.find("THE SOFTWARE IS PROVIDED \"AS IS\""), std::string::npos);
  EXPECT_EQ(out.find("loading config"), std::string::npos);
}

// The profile is present and only the seed is left out, so the stop can be blamed on the seed. The
// exit status is 0 even though the message is critical; scripts have to go by the text.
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
  // Logged after the signal handlers are in place.
  ASSERT_TRUE(wait_output("loading config from")) << output();
  kill(pid, SIGHUP);
  ASSERT_TRUE(wait_output("SIGHUP, rereading config, rereading db")) << output();
  // The first load already left one such line, so two are needed to prove that the reload took
  // place.
  ASSERT_TRUE(wait_output("loading config from", 2)) << output();
  kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0);
  std::string out = output();
  // SIGTERM was sent, but the server logs the same line, naming SIGINT, for it.
  EXPECT_NE(out.find("got SIGINT, setting global exit flag!"), std::string::npos) << out;
  EXPECT_NE(out.find("cleaning up"), std::string::npos) << out;
}

TEST_F(ProcessTest, DaemonModeLogsToFile) {
  write_seed();
  write_profile("listen=0\nlogflushauto=1\nloglevel=5\n");
  std::string logfile = (dir_ / "server.log").string();
  pid_t pid = start({"-d", logfile});
  // "Forking DAEMON!" comes before the signal handlers are installed, the
  // start-up line after; it reaches the file with the first line that
  // follows the profile load (logflushauto).
  ASSERT_TRUE(wait_text(logfile, "starting up...")) << slurp(logfile);
  // The signal goes to the pid that start returned, so the test relies on the server keeping that
  // process in daemon mode. The "cleaning up" line checked below shows that it was the one that
  // shut down.
  kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0);
  EXPECT_NE(output().find("Forking DAEMON!"), std::string::npos);
  std::ifstream f(logfile);
  std::string s((std::istreambuf_iterator<char>(f)), {});
  EXPECT_NE(s.find("DAEMON!"), std::string::npos) << s;
  EXPECT_NE(s.find("cleaning up"), std::string::npos) << s;
}

std::string file_text(const fs::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Unlike the test above, this profile does not set logflushauto, so the lines must reach the file
// while the server runs without that key.
TEST_F(ProcessTest, DaemonLogReachesTheFileWhileRunningAndFollowsRotation) {
  write_seed();
  write_profile("listen=0\n");
  const fs::path logfile = dir_ / "server.log";
  pid_t pid = start({"-d", logfile.string()});
  bool seen = false;
  for (int i = 0; i < 2000 && !seen; i++) {
    seen = file_text(logfile).find("No listener: listen is 0") != std::string::npos;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(seen) << file_text(logfile);
  // The log must be readable and writable by its owner alone, mode 0600.
  EXPECT_EQ(fs::status(logfile).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // A rename does not disturb a file that is already open, so the server would go on writing to
  // server.log.1. The SIGHUP has to make it open the original path again, which creates a new
  // file.
  fs::rename(logfile, dir_ / "server.log.1");
  kill(pid, SIGHUP);
  seen = false;
  for (int i = 0; i < 2000 && !seen; i++) {
    seen = file_text(logfile).find("SIGHUP, rereading config, rereading db") != std::string::npos;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(seen) << file_text(logfile);
  EXPECT_EQ(stop(pid), 0);
  EXPECT_NE(file_text(logfile).find("cleaning up"), std::string::npos);
  // The reload line must be missing from the old file, so the log has to be reopened before that
  // line is written, not after.
  EXPECT_EQ(file_text(dir_ / "server.log.1").find("SIGHUP"), std::string::npos);
}

TEST_F(ProcessTest, SecondServerInTheSameFolderExitsAtOnce) {
  write_seed();
  write_profile("listen=0\n");
  pid_t first = start({"-d", (dir_ / "first.log").string()});
  bool up = false;
  for (int i = 0; i < 2000 && !up; i++) {
    up = file_text(dir_ / "first.log").find("No listener") != std::string::npos;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The second start makes sense only when the first server is known to be up; otherwise the two
  // would race for the folder.
  ASSERT_TRUE(up);
  // The seed file is compared before and after, because a refused start must end before it touches
  // what the running server uses.
  const std::string seed_before = file_text(dir_ / "kestasrv.ini");
  EXPECT_EQ(run({"-i"}), 1);
  EXPECT_NE(output().find("another kestasrv is running in " + dir_.string() + "/"), std::string::npos) << output();
  EXPECT_EQ(output().find("loading config"), std::string::npos);
  EXPECT_EQ(file_text(dir_ / "kestasrv.ini"), seed_before);  // the second one renewed nothing
  EXPECT_EQ(stop(first), 0);
  // Once the first has gone the folder is free again.
  pid_t again = start({"-i"});
  EXPECT_TRUE(wait_output("loading config from")) << output();
  EXPECT_EQ(stop(again), 0);
}

// The executable and the settings lie in different folders, so a server that ignored the variable
// would look in bin and find neither seed nor profile.
TEST_F(ProcessTest, KestaHomeNamesTheProgramDirectory) {
  const fs::path bin = dir_ / "bin", home = dir_ / "home";
  fs::create_directories(bin);
  fs::create_directories(home);
  fs::copy_file(exe_, bin / "kestasrv");
  uint8_t seed[16] = {1, 2, 3};
  ASSERT_TRUE(ini_write_struct16((home / "kestasrv.ini").string(), "config", "rngseedn", seed));
  std::ofstream(home / "default.pr0") << "[profile]\nlisten=0\n";
  const std::string env = "KESTA_HOME=" + home.string();
  pid_t pid = start({"-i"}, env, (bin / "kestasrv").string());
  ASSERT_TRUE(wait_output("loading config from " + (home / "default.pr0").string())) << output();
  EXPECT_NE(output().find("program directory " + home.string() + "/ (from KESTA_HOME)"), std::string::npos);
  EXPECT_EQ(stop(pid), 0);
  EXPECT_TRUE(fs::exists(home / "downloads"));
  // The lock file is still there after a clean stop, so its presence alone does not mean that a
  // server is running.
  EXPECT_TRUE(fs::exists(home / "kestasrv.lock"));
  EXPECT_FALSE(fs::exists(bin / "downloads"));
  EXPECT_FALSE(fs::exists(bin / "default.pr0"));
}

// A daemon whose log cannot be opened would run unseen: it stops at once
// and says why on standard error.
TEST_F(ProcessTest, DaemonLogThatCannotBeOpenedStopsTheStart) {
  write_seed();
  write_profile("listen=0\n");
  const struct {
    const char* what;
    std::string path, reason;
  } cases[] = {
      {"missing directory", (dir_ / "no" / "such" / "x.log").string(), "No such file or directory"},
      {"a directory", dir_.string(), "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(run({"-d", c.path}), 1);
    const std::string out = output();
    EXPECT_NE(out.find("cannot open the log file " + c.path + ": " + c.reason + "; exiting\n"), std::string::npos)
        << out;
    // The search starts 15 characters on, the length of "Forking DAEMON!", so that this message
    // does not match itself. A later "DAEMON!" line would mean that the start went on without a
    // log.
    EXPECT_EQ(out.find("DAEMON!\n", out.find("Forking DAEMON!") + 15), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(dir_ / "kestasrv.lock")) << "stopped before start-up";
  }
}

}  // namespace
#else
#include <gtest/gtest.h>

// These tests start Linux processes (fork, exec, signals). On Windows the
// programs are tested across processes by scripts/check.d/50-windows.
TEST(ProcessTest, NotOnWindows) { GTEST_SKIP() << "starts processes with fork and signals; see scripts/check.d/50-windows"; }
#endif
