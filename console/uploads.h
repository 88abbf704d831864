// Files from the person's computer into the mesh: the page sends a file in
// pieces small enough for the console's body limit (which holds for every
// request, before the token is even read), they are written into the
// upload folder under a hidden name, and the whole file takes a safe name
// there; the folder is one of the shares, so a rescan shares it. HTTP
// threads only, behind one lock; nothing here touches the node.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/file.h"

inline constexpr size_t UPLOAD_PIECE = 960 * 1024;
inline constexpr size_t UPLOADS_OPEN_MAX = 8;
// An upload nothing arrived for in this long is dropped with its piece file.
inline constexpr std::chrono::seconds UPLOAD_IDLE{600};

// A file name from the person's computer made safe for the upload folder:
// the last path component, control characters and '/', '\\', ':' turned
// into '_', no leading dot, at most 200 bytes; "upload" when nothing is left.
std::string upload_safe_name(const std::string& name);

class upload_store {
 public:
  upload_store(std::string dir, uint64_t max_bytes) : dir_(std::move(dir)), max_bytes_(max_bytes) {}
  ~upload_store();
  upload_store(const upload_store&) = delete;
  upload_store& operator=(const upload_store&) = delete;

  struct result {
    int status = 200;      // an HTTP status: 200, 201, 400, 404, 409, 413, 507, 500
    std::string error;     // why, when status is not 2xx
    uint32_t id = 0;
    uint64_t received = 0;
    bool complete = false;
    std::string name;      // the final name, once complete
  };
  // Starts an upload of size bytes named name.
  result begin(const std::string& name, uint64_t size, std::chrono::steady_clock::time_point now);
  // One piece at offset (a multiple of UPLOAD_PIECE; UPLOAD_PIECE bytes
  // except the last). Pieces may come in any order, each once.
  result piece(uint32_t id, uint64_t offset, const char* data, size_t len, std::chrono::steady_clock::time_point now);
  result cancel(uint32_t id);

 private:
  struct upload {
    std::string name, part_path;
    uint64_t size = 0, received = 0;
    std::vector<bool> have;
    binary_file file;
    std::chrono::steady_clock::time_point last;
  };
  void drop_idle(std::chrono::steady_clock::time_point now);
  // The final path: name, or "name (2)", "name (3)", ... when taken.
  std::string free_path(const std::string& name) const;

  const std::string dir_;
  const uint64_t max_bytes_;
  std::mutex mutex_;
  uint32_t next_id_ = 0;
  std::map<uint32_t, upload> open_;
};
