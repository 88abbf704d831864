// What some tests rely on from the system that Windows does not offer, so
// those tests (or single checks) are skipped there with the reason given.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/socket.h"

#ifdef _WIN32
// Files have access lists, not permission bits; new files take their folder's.
constexpr bool HAS_PERMISSION_BITS = false;
#else
constexpr bool HAS_PERMISSION_BITS = true;
#endif

#define SKIP_WITHOUT_PERMISSION_BITS()                                                        \
  do {                                                                                         \
    if (!HAS_PERMISSION_BITS) GTEST_SKIP() << "no permission bits: files take their folder's access list"; \
  } while (0)

// Whether symbolic links can be made in dir (Windows needs a privilege for
// them, and Wine cannot make them at all).
inline bool can_make_symlinks(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path probe = std::filesystem::path(dir) / "symlink_probe";
  std::filesystem::create_symlink("target", probe, ec);
  if (ec) return false;
  std::filesystem::remove(probe, ec);
  return true;
}

#define SKIP_WITHOUT_SYMLINKS(dir)                                                        \
  do {                                                                                     \
    if (!can_make_symlinks(dir)) GTEST_SKIP() << "this file system cannot make symbolic links here"; \
  } while (0)

#ifdef _WIN32
// Windows folds the case of file names and drops a trailing dot or space.
constexpr bool HAS_POSIX_FILE_NAMES = false;
// Its ANSI file functions stop at 260 characters (MAX_PATH) a path.
constexpr bool HAS_LONG_PATHS = false;
#else
constexpr bool HAS_POSIX_FILE_NAMES = true;
constexpr bool HAS_LONG_PATHS = true;
#endif

#define SKIP_WITHOUT_POSIX_FILE_NAMES()                                                                 \
  do {                                                                                                  \
    if (!HAS_POSIX_FILE_NAMES) GTEST_SKIP() << "file names here fold case and lose trailing dots";      \
  } while (0)

#define SKIP_WITHOUT_LONG_PATHS()                                                                 \
  do {                                                                                            \
    if (!HAS_LONG_PATHS) GTEST_SKIP() << "the system's file functions stop at 260 characters";    \
  } while (0)

// Whether sockets take a user time-out. Linux always does; Windows has
// TCP_MAXRT, which Wine refuses (WSAENOPROTOOPT), so tests of it skip there.
inline bool sockets_take_user_timeout() {
#ifdef _WIN32
  socket_handle probe;
  if (probe.create_tcp() != 0) return false;
  return probe.set_user_timeout(1000) == 0;
#else
  return true;
#endif
}

#define SKIP_WITHOUT_USER_TIMEOUT()                                                                  \
  do {                                                                                               \
    if (!sockets_take_user_timeout()) GTEST_SKIP() << "this system's sockets refuse TCP_MAXRT (Wine)"; \
  } while (0)
