// A fresh directory under the system's temporary directory for one test,
// removed with everything in it when the object goes. Header-only so the
// tests of every layer can use it.
#pragma once
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

class temp_dir {
 public:
  temp_dir() {
    namespace fs = std::filesystem;
    std::string tmpl = (fs::temp_directory_path() / "kesta_test_XXXXXX").string();
    // mkdtemp is the one race-free way to get a private directory.
    path_ = make(tmpl);
  }
  ~temp_dir() { remove(); }
  // Removes the directory and everything in it now; a test uses it to take
  // a folder away under a running node. On Windows a file that is still
  // open lingers until it is closed, and the destructor's pass takes it.
  void remove() {
    if (path_.empty()) return;
#ifdef _WIN32
    remove_tree(path_);
#else
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
#endif
  }
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  // The directory, without trailing '/'.
  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
#ifdef _WIN32
  // One pass over the tree, each listing taken whole before anything goes:
  // remove_all there starts a directory over while a file that is still
  // open lingers in it, and would never end.
  static void remove_tree(const std::filesystem::path& p) {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::vector<fs::path> children;
    for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) children.push_back(it->path());
    for (const fs::path& c : children) {
      if (fs::is_directory(fs::symlink_status(c, ec)))
        remove_tree(c);
      else
        fs::remove(c, ec);
    }
    fs::remove(p, ec);
  }
  // No mkdtemp on Windows: a new directory under a fresh name, retried
  // while the name is taken (create_directory fails on an existing one).
  static std::string make(std::string tmpl) {
    static std::atomic<unsigned> serial{0};
    tmpl.resize(tmpl.size() - 6);
    std::random_device rd;
    for (int i = 0; i < 100; i++) {
      std::string p = tmpl + std::to_string(rd() % 1000000u) + "_" + std::to_string(serial++);
      std::error_code ec;
      if (std::filesystem::create_directory(p, ec) && !ec) return p;
    }
    return std::string();
  }
#else
  static std::string make(std::string tmpl) {
    char* p = ::mkdtemp(tmpl.data());
    return p ? std::string(p) : std::string();
  }
#endif
  std::string path_;
};
