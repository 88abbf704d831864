#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>

#include "platform/console.h"
#include "platform/signals.h"
#include "tests/platform/temp_dir.h"
#ifdef _WIN32
#include "platform/win32/console_events.h"
#endif

namespace {

TEST(Signals, HandlersOnlySetFlagsThatTakeClears) {
  ASSERT_EQ(0, install_signal_handlers());
  take_signal(g_reload_signal);
  take_signal(g_exit_signal);
  struct sig_case {
    int sig;
    std::atomic<int>* flag;
  };
  const sig_case cases[] = {
#ifndef _WIN32
      {SIGHUP, &g_reload_signal},  // Windows has no SIGHUP; its reload is the interrupt key's console event
#endif
      {SIGINT, &g_exit_signal},
      {SIGTERM, &g_exit_signal},
  };
  for (const sig_case& c : cases) {
    ASSERT_EQ(0, std::raise(c.sig));
    EXPECT_EQ(c.sig, take_signal(*c.flag)) << c.sig;
    EXPECT_EQ(0, take_signal(*c.flag)) << c.sig;
  }
  EXPECT_EQ(0, g_reload_signal.load());
#ifndef _WIN32
  ASSERT_EQ(0, std::raise(SIGPIPE));  // ignored: the process goes on
#endif
  restore_signal_handlers();
}

#ifdef _WIN32
// A service sees every session's log-off and the system's shut-down as
// console events; they must not end its run (the service manager sends its
// own stop), while the keys keep their meaning.
TEST(Signals, ServiceLeavesSessionEventsToTheServiceManager) {
  ASSERT_EQ(0, install_signal_handlers());
  leave_session_events_to_service_manager(true);
  struct event_case {
    DWORD event;
    int reload, exit;
  } const cases[] = {
      {CTRL_LOGOFF_EVENT, 0, 0},
      {CTRL_SHUTDOWN_EVENT, 0, 0},
      {CTRL_C_EVENT, 1, 0},
      {CTRL_BREAK_EVENT, 0, SIGINT},
  };
  for (const event_case& c : cases) {
    take_signal(g_reload_signal);
    take_signal(g_exit_signal);
    EXPECT_TRUE(on_console_event(c.event)) << c.event;
    EXPECT_EQ(c.reload, take_signal(g_reload_signal)) << c.event;
    EXPECT_EQ(c.exit, take_signal(g_exit_signal)) << c.event;
  }
  leave_session_events_to_service_manager(false);
  restore_signal_handlers();
}
#endif

TEST(Console, MessageBoxIsOneStderrLine) {
  ::testing::internal::CaptureStderr();
  message_box("KESTA Error", "Error initializing Winsock\n");
  message_box("Note", "plain");
  EXPECT_EQ("KESTA Error: Error initializing Winsock\nNote: plain\n", ::testing::internal::GetCapturedStderr());
}

// Puts a file on standard input for one test; /dev/null afterwards.
class StdinFromFile : public ::testing::Test {
 protected:
  void feed(const std::string& data) {
    // The temporary stream closes at the end of this statement, so the data is written out before
    // stdin opens the file.
    std::ofstream(dir.file("in"), std::ios::binary) << data;
    ASSERT_NE(nullptr, std::freopen(dir.file("in").c_str(), "rb", stdin));
  }
#ifdef _WIN32
  void TearDown() override { (void)std::freopen("NUL", "rb", stdin); }
#else
  void TearDown() override { (void)std::freopen("/dev/null", "rb", stdin); }
#endif
  temp_dir dir;
};

TEST_F(StdinFromFile, PipedPasswordLines) {
  feed("secret\r\n\nthis line is far too long\nafter\nno-newline");
  EXPECT_FALSE(stdin_is_terminal());
  // Room for seven characters and the terminator: the long line is cut to "this li" and its rest
  // dropped, so the next read gives "after".
  char buf[8];
  const char* expected[] = {"secret", "", "this li", "after", "no-newl"};
  for (const char* want : expected) {
    ASSERT_TRUE(read_password_line(buf, sizeof buf, true)) << want;
    EXPECT_STREQ(want, buf);
  }
  EXPECT_FALSE(read_password_line(buf, sizeof buf, true));
  EXPECT_STREQ("", buf);
}

}  // namespace
