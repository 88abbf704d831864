#ifndef _WIN32
#include <gtest/gtest.h>

#include "tests/tools/e2e_util.h"

namespace {

// The Windows service switches mean nothing to the Linux server: each is an
// unknown argument, answered with the usage text and status 1 as before,
// and none of them starts a server.
TEST(KestasrvSwitches, ServiceSwitchesAreUnknownOnLinux) {
  const e2e::fs::path cwd = e2e::fs::temp_directory_path();
  for (const char* sw : {"--service", "--install-service", "--remove-service"}) {
    const e2e::result r = e2e::run(e2e::program("kestasrv"), {sw}, cwd, 30);
    EXPECT_EQ(1, r.status) << sw;
    EXPECT_NE(std::string::npos, (r.out + r.err).find("Usage: kestasrv <-i> | -d <logfile>")) << sw;
    EXPECT_EQ(std::string::npos, (r.out + r.err).find("starting up")) << sw;
  }
}

}  // namespace
#else
#include <gtest/gtest.h>

// Run under the service manager in scripts/check.d/50-windows.
TEST(KestasrvSwitches, NotOnWindows) { GTEST_SKIP() << "starts processes with fork; see scripts/check.d/50-windows"; }
#endif
