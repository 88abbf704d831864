/*
 * Collects files that arrive in pieces and gives each its final name once whole. begin reserves an
 * id and opens a part file, piece writes at its offset in any order, and the piece that brings
 * received up to size closes and renames the file. cancel, a failed write or idling ends an upload
 * early and removes its part file. begin, piece and cancel hold mutex_ throughout, so the private
 * helpers rely on it being held and disk writes of different uploads wait for each other.
 */
#include "console/uploads.h"

#include "platform/resources.h"

namespace {

upload_store::result refused(int status, std::string why) {
  upload_store::result r;
  r.status = status;
  r.error = std::move(why);
  return r;
}

}  // namespace

// Works in order: last path component, replaced characters, leading dots and spaces, then length.
// "C:\docs\.a:b.txt" becomes ".a:b.txt", ".a_b.txt" and at last "a_b.txt"; ".." is stripped to
// nothing and becomes "upload".
std::string upload_safe_name(const std::string& name) {
  std::string base = name;
  const size_t sep = base.find_last_of("/\\");
  if (sep != std::string::npos) base = base.substr(sep + 1);
  std::string out;
  for (unsigned char c : base) out += (c < 0x20 || c == 0x7f || c == ':' || c == '/' || c == '\\') ? '_' : char(c);
  while (!out.empty() && (out[0] == '.' || out[0] == ' ')) out.erase(0, 1);
  if (out.size() > 200) {
    // Cut on a character boundary: never inside a UTF-8 sequence.
    size_t cut = 200;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) cut--;
    // A three-byte character at bytes 199 to 201 moves cut from 200 back to 199, so the whole
    // character goes.
    out.resize(cut);
  }
  return out.empty() ? "upload" : out;
}

// Unfinished uploads do not outlive the store. No lock is taken here, so calls from other threads
// must have ended.
upload_store::~upload_store() {
  for (auto& [id, u] : open_) {
    (void)u.file.close();
    (void)remove_file(u.part_path);
  }
}

// Runs from begin alone, so an idle upload stays open, and can still take pieces, until another
// one is started.
void upload_store::drop_idle(std::chrono::steady_clock::time_point now) {
  for (auto it = open_.begin(); it != open_.end();) {
    if (now - it->second.last < UPLOAD_IDLE) {
      ++it;
      continue;
    }
    (void)it->second.file.close();
    (void)remove_file(it->second.part_path);
    it = open_.erase(it);
  }
}

// The number goes before the last extension: "a.tar.gz" becomes "a.tar (2).gz". Chosen at
// completion, so names taken while the pieces came in are seen.
std::string upload_store::free_path(const std::string& name) const {
  std::string path = dir_ + "/" + name;
  const size_t dot = name.find_last_of('.');
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
  for (int i = 2; i < 1000 && stat_path(path).exists; i++) path = dir_ + "/" + stem + " (" + std::to_string(i) + ")" + ext;
  return path;
}

upload_store::result upload_store::begin(const std::string& name, uint64_t size,
                                         std::chrono::steady_clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  drop_idle(now);
  if (size > max_bytes_)
    return refused(413, "the file is larger than webuploadmax (" + std::to_string(max_bytes_ >> 20) + " MiB)");
  uint64_t free_bytes = 0;
  if (free_space(dir_, free_bytes) != 0) return refused(500, "the upload folder's free space cannot be read");
  uint64_t promised = 0;
  // Counts what open uploads have yet to write; bytes received already took their space. With 100
  // MiB free and 60 MiB still promised, a new file of 50 MiB is refused.
  for (const auto& [id, u] : open_) promised += u.size - u.received;
  if (size + promised > free_bytes) return refused(507, "not enough free space in the upload folder");
  if (open_.size() >= UPLOADS_OPEN_MAX) return refused(409, "too many uploads at once");
  const uint32_t id = ++next_id_;
  upload u;
  u.name = upload_safe_name(name);
  u.part_path = dir_ + "/.kesta-upload-" + std::to_string(id) + ".part";
  u.size = size;
  // Rounds up to cover a short last piece: 2000000 bytes need 3 flags, for two pieces of 983040
  // and one of 33920.
  u.have.assign(size_t((size + UPLOAD_PIECE - 1) / UPLOAD_PIECE), false);
  u.last = now;
  const int rc = u.file.open_write(u.part_path, FILE_CREATE_NEW, true, 0600);
  if (rc != 0) return refused(500, "the upload file cannot be made: " + std::to_string(rc));
  result r;
  r.status = 201;
  r.id = id;
  r.name = u.name;
  const bool empty = size == 0;
  open_.emplace(id, std::move(u));
  // piece accepts no offset for a size of 0, so an empty file has to be finished here.
  if (!empty) return r;
  // Nothing to wait for: an empty file is whole at once.
  auto it = open_.find(id);
  (void)it->second.file.close();
  const std::string final_path = free_path(it->second.name);
  if (rename_file(it->second.part_path, final_path) != 0) return refused(500, "the upload could not be named");
  r.complete = true;
  r.name = final_path.substr(dir_.size() + 1);
  open_.erase(it);
  return r;
}

upload_store::result upload_store::piece(uint32_t id, uint64_t offset, const char* data, size_t len,
                                         std::chrono::steady_clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = open_.find(id);
  if (it == open_.end()) return refused(404, "no such upload (it may have been idle too long)");
  upload& u = it->second;
  // offset below size keeps the subtraction for want from wrapping and index inside have.
  if (offset % UPLOAD_PIECE != 0 || offset >= u.size) return refused(400, "offset: a multiple of the piece size, within the file");
  const size_t index = size_t(offset / UPLOAD_PIECE);
  const uint64_t want = std::min<uint64_t>(UPLOAD_PIECE, u.size - offset);
  if (len != want) return refused(400, "this piece must be " + std::to_string(want) + " bytes");
  // Refusing repeats means received counts each byte once, so reaching size proves that every
  // piece is there.
  if (u.have[index]) return refused(409, "this piece came already");
  if (u.file.seek(int64_t(offset)) < 0 || u.file.write(data, len) != 0) {
    (void)u.file.close();
    (void)remove_file(u.part_path);
    open_.erase(it);
    return refused(507, "the piece could not be written (the disk may be full); the upload is dropped");
  }
  u.have[index] = true;
  u.received += len;
  u.last = now;
  result r;
  r.id = id;
  r.received = u.received;
  r.name = u.name;
  if (u.received < u.size) return r;
  // Closed before the rename, and its result counts, because a write error may show up only at
  // close.
  const int closed = u.file.close();
  const std::string final_path = free_path(u.name);
  if (closed != 0 || rename_file(u.part_path, final_path) != 0) {
    (void)remove_file(u.part_path);
    open_.erase(it);
    return refused(500, "the whole file could not be stored");
  }
  r.complete = true;
  r.name = final_path.substr(dir_.size() + 1);
  // u refers into this entry and is gone after the erase; r already holds its own copies.
  open_.erase(it);
  return r;
}

upload_store::result upload_store::cancel(uint32_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = open_.find(id);
  if (it == open_.end()) return refused(404, "no such upload");
  (void)it->second.file.close();
  (void)remove_file(it->second.part_path);
  open_.erase(it);
  result r;
  r.id = id;
  return r;
}
