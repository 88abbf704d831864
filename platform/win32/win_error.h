// Win32 error codes in the platform layer's error family. Callers above
// compare errno names (ENOENT, EEXIST, ...), so the errors they test for
// are mapped onto those; any other system error keeps its own number above
// WIN32_ERROR_BASE so os_error_text can still give the system's text.
// Winsock errors (WSAE*, 10000 and up) pass through unchanged.
#pragma once
#include <cstdint>

constexpr int WIN32_ERROR_BASE = 0x20000000;

// The errno counterpart of a GetLastError() value, or WIN32_ERROR_BASE + code.
int errno_of_win32(uint32_t code);
// errno_of_win32(GetLastError()), never 0 (EIO when the system left no code).
int last_win32_errno();
