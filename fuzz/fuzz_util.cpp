/*
 * Makes one scratch folder per process on first use, writes input files into it and deletes the
 * tree at exit. An empty g_dir means no folder exists yet.
 */
#include "fuzz/fuzz_util.h"

#include <ftw.h>
#include <unistd.h>

#include <cstring>

#include "platform/file.h"

namespace fuzz {
namespace {

std::string g_dir;  // set once per process, before any input runs

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  (void)::remove(path);
  // A nonzero result would stop the walk, so a failed removal is passed over.
  return 0;
}

void remove_scratch() {
  // FTW_DEPTH visits contents before their folder, which must be empty to be removed; FTW_PHYS
  // keeps the walk from following symbolic links.
  if (!g_dir.empty()) (void)::nftw(g_dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace

const std::string& scratch_dir() {
  if (g_dir.empty()) {
    std::string base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string templ = base + "/kesta-fuzz-XXXXXX";
    if (!::mkdtemp(templ.data())) {
      std::perror("mkdtemp");
      std::abort();
    }
    g_dir = templ;
    // Registered once, with the folder. abort skips exit handlers, so a failed check leaves the
    // folder behind.
    std::atexit(remove_scratch);
  }
  return g_dir;
}

std::string write_scratch(const std::string& name, const uint8_t* data, size_t len) {
  std::string path = scratch_dir() + "/" + name;
  binary_file f;
  FUZZ_CHECK(f.open_write(path, FILE_CREATE_TRUNC) == 0);
  FUZZ_CHECK(f.write(data, len) == 0);
  return path;
}

}  // namespace fuzz
