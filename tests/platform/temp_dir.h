// A fresh directory under the system's temporary directory for one test,
// removed with everything in it when the object goes. Header-only so the
// tests of every layer can use it.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <string>

class temp_dir {
 public:
  temp_dir() {
    namespace fs = std::filesystem;
    std::string tmpl = (fs::temp_directory_path() / "kesta_test_XXXXXX").string();
    // mkdtemp is the one race-free way to get a private directory.
    path_ = make(tmpl);
  }
  ~temp_dir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  // The directory, without trailing '/'.
  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  static std::string make(std::string tmpl) {
    char* p = ::mkdtemp(tmpl.data());
    return p ? std::string(p) : std::string();
  }
  std::string path_;
};
