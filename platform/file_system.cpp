/*
 * Passes each call straight to binary_file or rename_file and returns its result unchanged; the
 * open descriptor lives in the binary_file, so nothing is kept here between calls.
 */
#include "platform/file_system.h"

int file_system::open_write(binary_file& f, const std::string& path, file_open_mode mode, bool no_follow,
                            unsigned perm) {
  return f.open_write(path, mode, no_follow, perm);
}

int file_system::write(binary_file& f, const void* data, size_t len) { return f.write(data, len); }

int file_system::sync(binary_file& f) { return f.flush(); }

int file_system::rename(const std::string& from, const std::string& to) { return rename_file(from, to); }
