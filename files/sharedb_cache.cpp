// The share cache (.pr2): the whole database as fixed-size little-endian
// records, written at exit and read at start-up. It is streamed through a
// buffer both ways, so a database of a million files never needs its
// 344 MB image in memory at once.
#include <algorithm>
#include <cstring>
#include <vector>

#include "common/bytes.h"
#include "files/sharedb.h"
#include "platform/file.h"
#include "platform/file_system.h"
#include "platform/os_error.h"

namespace {

constexpr size_t DIR_PATH_FIELD = 1024;
constexpr size_t FILE_NAME_FIELD = 260;
constexpr size_t FILE_META_FIELD = 64;
constexpr size_t IO_BUFFER = 1 << 20;
// Everything after the magic and the length field: five header words and
// the file count.
constexpr uint64_t FIXED_LENGTH = 24;

uint64_t cache_length(uint64_t dirs, uint64_t files) {
  return dirs * SHAREDB_CACHE_DIR_RECORD + files * SHAREDB_CACHE_FILE_RECORD + FIXED_LENGTH;
}

// Writes a text into a fixed field: the text, its terminator, zero padding.
// REQUIRES: strlen(s) < field.
void put_text(uint8_t* p, const char* s, size_t field) {
  size_t n = s ? std::strlen(s) : 0;
  if (n >= field) n = field - 1;
  if (n) std::memcpy(p, s, n);
  std::memset(p + n, 0, field - n);
}

// Length of the text in a fixed field, or -1 when the field holds no
// terminator (a damaged record).
long text_length(const uint8_t* p, size_t field) {
  const void* z = std::memchr(p, 0, field);
  return z ? long(static_cast<const uint8_t*>(z) - p) : -1;
}

class buffered_writer {
 public:
  // A small cache needs no full-size buffer.
  buffered_writer(file_system& fs, binary_file& f, uint64_t total) : fs_(fs), f_(f) {
    buf_.reserve(size_t(std::min<uint64_t>(total, IO_BUFFER)));
  }
  // Space for n more bytes at the end of the buffer (n <= IO_BUFFER).
  uint8_t* room(size_t n) {
    if (buf_.size() + n > IO_BUFFER) flush();
    size_t at = buf_.size();
    buf_.resize(at + n);
    return buf_.data() + at;
  }
  void flush() {
    if (!error_ && !buf_.empty()) error_ = fs_.write(f_, buf_.data(), buf_.size());
    buf_.clear();
  }
  int error() const { return error_; }

 private:
  file_system& fs_;
  binary_file& f_;
  std::vector<uint8_t> buf_;
  int error_ = 0;
};

class buffered_reader {
 public:
  // Sized to the file (within the record and buffer limits): a small cache
  // needs no full-size buffer.
  buffered_reader(binary_file& f, int64_t file_size)
      : f_(f), buf_(size_t(std::clamp<int64_t>(file_size, SHAREDB_CACHE_DIR_RECORD, IO_BUFFER))) {}
  // The next n bytes (n <= IO_BUFFER), or nullptr when the file ends first.
  const uint8_t* take(size_t n) {
    if (end_ - pos_ < n) {
      std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
      while (end_ < n) {
        int64_t r = f_.read(buf_.data() + end_, buf_.size() - end_);
        if (r <= 0) return nullptr;
        end_ += size_t(r);
      }
    }
    const uint8_t* p = buf_.data() + pos_;
    pos_ += n;
    return p;
  }

 private:
  binary_file& f_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

}  // namespace

int C_ShareDB::save(const std::string& path) const {
  file_system real;
  return save(path, real);
}

int C_ShareDB::save(const std::string& path, file_system& fs) const {
  const uint64_t length = cache_length(uint64_t(dirs_.count()), uint64_t(files_.count()));
  // The length field is 32 bits; a bigger database cannot be described.
  if (length > UINT32_MAX) return OS_ERR_TOO_BIG;

  const std::string tmp = atomic_temp_path(path);
  binary_file f;
  // A link planted at the temporary name is refused, not written through.
  int e = fs.open_write(f, tmp, FILE_CREATE_TRUNC, true, 0644);
  if (e) return e;
  {
    buffered_writer w(fs, f, length + 8);
    uint8_t* h = w.room(SHAREDB_CACHE_HEADER);
    put_le32(h + 0, SHAREDB_CACHE_MAGIC);
    put_le32(h + 4, uint32_t(length));
    put_le32(h + 8, total_mb_);
    put_le32(h + 12, total_rem_);
    put_le32(h + 16, uint32_t(newest_mtime_));
    put_le32(h + 20, uint32_t(dirs_.count()));
    put_le32(h + 24, uint32_t(next_id_));
    for (int32_t i = 0; i < dirs_.count(); i++) {
      uint8_t* r = w.room(SHAREDB_CACHE_DIR_RECORD);
      put_text(r, dirs_[i].path, DIR_PATH_FIELD);
      put_le32(r + DIR_PATH_FIELD, uint32_t(dirs_[i].root_len));
    }
    put_le32(w.room(4), uint32_t(files_.count()));
    for (int32_t i = 0; i < files_.count(); i++) {
      const share_file& s = files_[i];
      uint8_t* r = w.room(SHAREDB_CACHE_FILE_RECORD);
      put_text(r, s.name, FILE_NAME_FIELD);
      put_text(r + FILE_NAME_FIELD, s.meta, FILE_META_FIELD);
      uint8_t* n = r + FILE_NAME_FIELD + FILE_META_FIELD;
      put_le32(n + 0, uint32_t(s.dir));
      put_le32(n + 4, s.size_low);
      put_le32(n + 8, s.size_high);
      put_le32(n + 12, uint32_t(s.mtime));
      put_le32(n + 16, uint32_t(s.id));
    }
    w.flush();
    e = w.error();
  }
  if (!e) e = fs.sync(f);
  int ce = f.close();
  if (!e) e = ce;
  // Only a complete, synced file replaces the old cache.
  if (!e) e = fs.rename(tmp, path);
  if (e) (void)remove_file(tmp);
  return e;
}

bool C_ShareDB::load(const std::string& path) {
  clear();
  binary_file f;
  if (f.open_read(path) != 0) return false;
  const int64_t file_size = f.size();
  buffered_reader rd(f, file_size);

  const uint8_t* h = rd.take(SHAREDB_CACHE_HEADER);
  if (!h || get_le32(h) != SHAREDB_CACHE_MAGIC) return false;
  const uint32_t length = get_le32(h + 4);
  if (file_size != int64_t(length) + 8) return false;
  const uint32_t mb = get_le32(h + 8);
  const uint32_t rem = get_le32(h + 12);
  const int32_t newest = int32_t(get_le32(h + 16));
  const uint32_t ndirs = get_le32(h + 20);
  const int32_t next = int32_t(get_le32(h + 24));
  // The counts must account for the length exactly; checking the
  // directories' share before reading them keeps a huge count from
  // reserving memory for records that are not there.
  if (ndirs == 0 || ndirs > uint32_t(INT32_MAX) || next < 0 || cache_length(ndirs, 0) > length) return false;

  bool ok = true;
  for (uint32_t i = 0; ok && i < ndirs; i++) {
    const uint8_t* r = rd.take(SHAREDB_CACHE_DIR_RECORD);
    long len = r ? text_length(r, DIR_PATH_FIELD) : -1;
    int32_t root_len = r ? int32_t(get_le32(r + DIR_PATH_FIELD)) : -1;
    // Readers step root_len + 1 into the path; it must lie inside.
    if (len <= 0 || root_len < 0 || root_len > len) {
      ok = false;
      break;
    }
    char* p = heap_.dup(std::string_view(reinterpret_cast<const char*>(r), size_t(len)));
    share_dir* d = p ? dirs_.append(heap_) : nullptr;
    if (!d) {
      ok = false;
      break;
    }
    d->path = p;
    d->root_len = root_len;
  }
  const uint8_t* c = ok ? rd.take(4) : nullptr;
  const uint32_t nfiles = c ? get_le32(c) : 0;
  if (!c || nfiles == 0 || nfiles > uint32_t(INT32_MAX) || cache_length(ndirs, nfiles) != length) ok = false;

  for (uint32_t i = 0; ok && i < nfiles; i++) {
    const uint8_t* r = rd.take(SHAREDB_CACHE_FILE_RECORD);
    if (!r) {
      ok = false;
      break;
    }
    const uint8_t* n = r + FILE_NAME_FIELD + FILE_META_FIELD;
    long name_len = text_length(r, FILE_NAME_FIELD);
    long meta_len = text_length(r + FILE_NAME_FIELD, FILE_META_FIELD);
    int32_t dir = int32_t(get_le32(n + 0));
    int32_t id = int32_t(get_le32(n + 16));
    // A record naming a missing directory would send readers out of the
    // table; an id at or past next_id could be handed out again.
    if (name_len <= 0 || meta_len < 0 || dir < 0 || dir >= dirs_.count() || id < 0 || id >= next) {
      ok = false;
      break;
    }
    char* name = heap_.dup(std::string_view(reinterpret_cast<const char*>(r), size_t(name_len)));
    char* meta = nullptr;
    if (meta_len > 0) {
      meta = heap_.dup(std::string_view(reinterpret_cast<const char*>(r + FILE_NAME_FIELD), size_t(meta_len)));
      if (!meta) name = nullptr;
    }
    share_file* s = name ? files_.append(heap_) : nullptr;
    if (!s) {
      ok = false;
      break;
    }
    s->name = name;
    s->meta = meta;
    s->dir = dir;
    s->size_low = get_le32(n + 4);
    s->size_high = get_le32(n + 8);
    s->mtime = int32_t(get_le32(n + 12));
    s->id = id;
    s->file_key = 0;  // the cache does not record it; the next scan does
  }
  if (!ok) {
    clear();
    return false;
  }
  total_mb_ = mb;
  total_rem_ = rem;
  newest_mtime_ = newest;
  next_id_ = next;
  return true;
}
