// Operating-system error codes as the platform layer hands them out
// (0 = success), their names for the codes callers test for, and their
// text for a log line. On Linux every code is an errno value. On Windows
// file errors are mapped onto the same errno values, socket errors are
// Winsock's own codes, and other system errors keep their own number, so
// the text is always the system's.
#pragma once
#include <errno.h>

#include <string>

// Files and directories: errno values on both systems.
constexpr int OS_ERR_NOT_FOUND = ENOENT;
constexpr int OS_ERR_EXISTS = EEXIST;
constexpr int OS_ERR_IS_LINK = ELOOP;  // a symbolic link where a file or directory was wanted
constexpr int OS_ERR_NOT_DIR = ENOTDIR;
constexpr int OS_ERR_IO = EIO;
constexpr int OS_ERR_TOO_BIG = EFBIG;
constexpr int OS_ERR_BAD_HANDLE = EBADF;  // nothing open, or not open for this use

// Sockets.
#ifdef _WIN32
constexpr int OS_ERR_ADDRESS_IN_USE = 10048;        // WSAEADDRINUSE
constexpr int OS_ERR_CONNECTION_ABORTED = 10053;    // WSAECONNABORTED
constexpr int OS_ERR_CONNECTION_RESET = 10054;      // WSAECONNRESET
constexpr int OS_ERR_BROKEN_PIPE = 10058;           // WSAESHUTDOWN: sending after the stream ended
constexpr int OS_ERR_CONNECTION_REFUSED = 10061;    // WSAECONNREFUSED
#else
constexpr int OS_ERR_ADDRESS_IN_USE = EADDRINUSE;
constexpr int OS_ERR_CONNECTION_ABORTED = ECONNABORTED;
constexpr int OS_ERR_CONNECTION_RESET = ECONNRESET;
constexpr int OS_ERR_BROKEN_PIPE = EPIPE;
constexpr int OS_ERR_CONNECTION_REFUSED = ECONNREFUSED;
#endif

// Whether code says the process (or the system) has no file handle or
// socket left to give.
inline bool os_error_out_of_handles(int code) {
#ifdef _WIN32
  if (code == 10024) return true;  // WSAEMFILE
#endif
  return code == EMFILE || code == ENFILE;
}

// The system's text for a code, e.g. "Connection refused".
std::string os_error_text(int code);
