// What the system has left for the node: free space on the file system of
// a directory, and file descriptors under the process's limit.
#pragma once
#include <cstdint>
#include <string>

// Bytes an unprivileged writer may still use on the file system holding
// dir. 0 or errno.
[[nodiscard]] int free_space(const std::string& dir, uint64_t& bytes);

// The soft limit on open descriptors (RLIMIT_NOFILE) and how many the
// process holds now. 0 or errno; a limit of "unlimited" reads as INT32_MAX.
[[nodiscard]] int descriptor_usage(int32_t& limit, int32_t& in_use);
