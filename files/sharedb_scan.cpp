// The time-sliced, depth-first walk of the share roots. One call works
// until its budget of the millisecond tick is used up, checked after every
// directory entry, and leaves the walk on the stack of scan frames so the
// next call goes on with the following entry. Each directory is listed
// first (subdirectories pushed, passing files kept) and its files recorded
// after, so state files beside them are known without a probe per file.
#include <algorithm>
#include <cstring>
#include <string>

#include "files/jpeg_info.h"
#include "files/mp3_info.h"
#include "files/sharedb.h"
#include "files/sharedb_text.h"
#include "platform/clock.h"
#include "platform/file.h"

namespace {

// The open file of the entry being recorded, for the metadata readers.
class file_media_source final : public media_source {
 public:
  explicit file_media_source(binary_file& f) : f_(f) {}
  long read_at(uint64_t offset, uint8_t* buf, size_t n) override {
    if (offset > uint64_t(INT64_MAX) || f_.seek(int64_t(offset)) < 0) return -1;
    return long(f_.read(buf, n));
  }

 private:
  binary_file& f_;
};

enum match_state_value : int32_t { MATCH_UNTRIED = 0, MATCH_ABSENT = 1, MATCH_FOUND = 2 };

// The text after the name's last '.', "" when there is none. A '.' in
// front only hides the file, it does not start an extension.
const char* extension_of(const char* name) {
  size_t len = std::strlen(name);
  for (size_t i = len; i > 1; i--) {
    char c = name[i - 1];
    if (c == '/' || c == '\\') break;
    if (c == '.') return name + i;
  }
  return name + len;
}

bool is_mpeg_audio(const char* ext) {
  return sharedb_equal_nocase(ext, "mp3") || sharedb_equal_nocase(ext, "mp2") || sharedb_equal_nocase(ext, "mp1");
}
bool is_jpeg(const char* ext) {
  return sharedb_equal_nocase(ext, "jpg") || sharedb_equal_nocase(ext, "jpeg") || sharedb_equal_nocase(ext, "jfif");
}

// The tick wraps at 2^32; the signed difference orders two ticks that lie
// less than 24 days apart.
bool tick_reached(uint32_t now, uint32_t deadline) { return int32_t(now - deadline) >= 0; }

}  // namespace

int32_t C_ShareDB::scan_step(clock_source& clock, uint32_t budget_ms, const C_ShareDB* old) {
  if (!scan_running_) return SHAREDB_SCAN_IDLE;
  const uint32_t deadline = clock.tick_ms() + budget_ms;
  if (files_.count() == 0) prepare_reuse(old);

  dir_entry e;
  while (!scan_stack_.empty()) {
    scan_frame frame = std::move(scan_stack_.back());
    scan_stack_.pop_back();
    if (!frame.listed) {
      // A root or directory that cannot be listed is passed over silently.
      if (!frame.find.is_open() && !frame.path.empty()) (void)frame.find.open(frame.path);
      // A listing that fails part-way ends like one that is complete.
      while (frame.find.is_open() && frame.find.next(e)) {
        list_entry(frame, e);
        if (tick_reached(clock.tick_ms(), deadline)) {
          scan_stack_.push_back(std::move(frame));
          return files_.count();
        }
      }
      frame.find.close();
      frame.listed = true;
      std::sort(frame.state_names.begin(), frame.state_names.end());
    }
    while (frame.next_candidate < frame.candidates.size()) {
      record_candidate(frame, old);
      if (tick_reached(clock.tick_ms(), deadline)) {
        scan_stack_.push_back(std::move(frame));
        return files_.count();
      }
    }
    // Also look at the clock when a directory is done: a tree of many empty
    // or unreadable directories yields no entries to measure after.
    if (!scan_stack_.empty() && tick_reached(clock.tick_ms(), deadline)) return files_.count();
  }
  stop_scan();
  return files_.count();
}

void C_ShareDB::prepare_reuse(const C_ShareDB* old) {
  if (old && old->next_id_ >= 0 && old->next_id_ < SHAREDB_ID_LIMIT) {
    next_id_ = old->next_id_;
    reuse_ids_ = true;
  } else {
    // Near the reserved ranges ids start over, and then no old id may be
    // taken: it could meet one handed out anew.
    next_id_ = 0;
    reuse_ids_ = false;
  }
}

void C_ShareDB::list_entry(scan_frame& frame, const dir_entry& e) {
  const size_t suffix_len = std::strlen(SHAREDB_STATE_SUFFIX);
  // Whatever kind of entry carries a state file's name marks its target as
  // an unfinished download.
  if (e.name.size() > suffix_len &&
      e.name.compare(e.name.size() - suffix_len, suffix_len, SHAREDB_STATE_SUFFIX) == 0)
    frame.state_names.push_back(e.name);

  if (e.name.empty() || e.name[0] == '.' || e.hidden || e.system) return;
  // Symbolic links are skipped altogether, to files as well as to
  // directories: following one could walk in a circle or out of the share.
  if (e.is_symlink) return;

  if (e.is_dir) {
    // A path too long to store would have to be cut, and a cut path names
    // another directory (possibly an ancestor, walking in a circle).
    if (frame.path.size() + 1 + e.name.size() > SHAREDB_PATH_MAX) return;
    scan_frame sub;
    sub.root_len = frame.root_len;
    sub.path.reserve(frame.path.size() + 1 + e.name.size());
    sub.path.append(frame.path).append(1, '/').append(e.name);
    scan_stack_.push_back(std::move(sub));
    return;
  }

  if (e.name.size() > SHAREDB_NAME_MAX) return;
  const char* ext = extension_of(e.name.c_str());
  if (sharedb_equal_nocase(ext, SHAREDB_STATE_SUFFIX + 1)) return;
  // A download that failed its digest is not a file to offer.
  if (sharedb_equal_nocase(ext, SHAREDB_REJECTED_SUFFIX + 1)) return;
  if (!extension_accepted(ext)) return;
  if (frame.candidate_names.size() > UINT32_MAX - 1024) return;  // cannot be offset any more
  frame.candidates.push_back({uint32_t(frame.candidate_names.size()), e.mtime, uint64_t(e.size), e.file_key});
  frame.candidate_names.append(e.name).push_back('\0');
}

void C_ShareDB::record_candidate(scan_frame& frame, const C_ShareDB* old) {
  const scan_candidate& c = frame.candidates[frame.next_candidate++];
  const char* name = frame.candidate_names.data() + c.name_at;
  // A file with a state file beside it is an unfinished download: not
  // ours to offer yet.
  if (!frame.state_names.empty()) {
    std::string state = std::string(name) + SHAREDB_STATE_SUFFIX;
    if (std::binary_search(frame.state_names.begin(), frame.state_names.end(), state)) return;
  }
  record_file(frame, name, c, old);
  if (frame.next_candidate == frame.candidates.size()) {
    // The directory is done; its listing is no longer needed.
    frame.candidates = {};
    frame.candidate_names = {};
  }
}

void C_ShareDB::record_file(scan_frame& frame, const char* name_text, const scan_candidate& c,
                            const C_ShareDB* old) {
  const uint64_t size = c.size;
  const uint32_t mtime = c.mtime;
  // Out of memory the file is simply not shared; the walk goes on.
  if (frame.dir == -1) {
    char* path = heap_.dup(frame.path);
    share_dir* d = path ? dirs_.append(heap_) : nullptr;
    if (!d) return;
    d->path = path;
    d->root_len = frame.root_len;
    frame.dir = dirs_.count() - 1;
    match_state_ = MATCH_UNTRIED;
  }
  char* name = heap_.dup(name_text);
  share_file* f = name ? files_.append(heap_) : nullptr;
  if (!f) return;
  f->name = name;
  f->meta = nullptr;
  f->dir = frame.dir;
  f->size_low = uint32_t(size);
  f->size_high = uint32_t(size >> 32);
  f->mtime = int32_t(mtime);
  f->id = -1;
  f->file_key = c.file_key;
  if (f->mtime > newest_mtime_) newest_mtime_ = f->mtime;

  bool have_meta = false;
  bool have_id = false;
  if (const share_file* prev = old ? match_old(*f, *old) : nullptr) {
    if (prev->meta) f->meta = heap_.dup(prev->meta);
    have_meta = true;
    if (reuse_ids_) {
      f->id = prev->id;
      have_id = true;
    }
  }

  const char* ext = extension_of(name);
  if (!have_meta && (is_mpeg_audio(ext) || is_jpeg(ext))) {
    path_buf_.assign(frame.path).append(1, '/').append(name);
    binary_file file;
    if (file.open_read(path_buf_) == 0) {
      char text[256] = {};
      file_media_source src(file);
      if (is_mpeg_audio(ext))
        mp3_read_info(src, text, sizeof text, f->size_low);
      else
        jpeg_read_info(src, text, sizeof text);
      text[SHAREDB_META_MAX] = 0;
      if (text[0]) f->meta = heap_.dup(text);
    }
  }

  if (!have_id) f->id = next_id_++;
  add_size(size);
}

const share_file* C_ShareDB::match_old(const share_file& f, const C_ShareDB& old) {
  const int32_t n = old.files_.count();
  if (n == 0) return nullptr;
  if (match_state_ == MATCH_UNTRIED) {
    match_state_ = MATCH_ABSENT;
    const char* want = dirs_[f.dir].path;
    // The search goes on from where the last directory was found, so a walk
    // in the old order finds each directory at once.
    int32_t pos = (match_pos_ >= 0 && match_pos_ < n) ? match_pos_ : 0;
    int32_t last_dir = -1;
    for (int32_t k = 0; k < n; k++, pos = (pos + 1 == n) ? 0 : pos + 1) {
      int32_t d = old.files_[pos].dir;
      if (d == last_dir) continue;
      last_dir = d;
      if (std::strcmp(old.dirs_[d].path, want) == 0) {
        match_state_ = MATCH_FOUND;
        match_pos_ = pos;
        name_hint_ = pos;
        break;
      }
    }
  }
  if (match_state_ != MATCH_FOUND || match_pos_ >= n) return nullptr;
  const int32_t d = old.files_[match_pos_].dir;
  // Names are unique within one directory's run, so where the search starts
  // does not change what it finds. Start after the last name found: the run
  // from there to its end, then from its start up to there.
  int32_t hint = name_hint_;
  if (hint <= match_pos_ || hint >= n || old.files_[hint].dir != d) hint = match_pos_;
  for (int pass = 0; pass < 2; pass++) {
    int32_t from = pass == 0 ? hint : match_pos_;
    for (int32_t pos = from; pos < n && old.files_[pos].dir == d && (pass == 0 || pos < hint); pos++) {
      const share_file& of = old.files_[pos];
      if (std::strcmp(of.name, f.name) != 0) continue;
      name_hint_ = pos + 1;
      if (of.size_low == f.size_low && of.size_high == f.size_high && of.mtime == f.mtime) return &of;
      return nullptr;  // the same name, changed: a new file
    }
    if (hint == match_pos_) break;  // the first pass covered the whole run
  }
  return nullptr;
}
