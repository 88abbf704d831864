// The share database: the index of every file this node offers, built by a
// time-sliced walk of the share roots and cached between runs in the
// profile's .pr2 file. Searches, browsing and file requests read it; file
// ids of unchanged files survive rescans so that ids remote nodes saw in
// earlier results stay valid. Main thread only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "files/sharedb_table.h"
#include "platform/arena.h"
#include "platform/dir.h"

class clock_source;

// File ids handed out by the scan stay below this; an old database whose
// next id reached it makes the next scan restart at 0 without reuse.
inline constexpr int32_t SHAREDB_ID_LIMIT = 0x60000000;
// Ids from here up name files offered by full path outside the database.
inline constexpr int32_t FILE_ID_FULLPATH_BASE = 0x70000000;

inline constexpr size_t SHAREDB_PATH_MAX = 1023;  // characters of a directory path
inline constexpr size_t SHAREDB_NAME_MAX = 259;   // characters of a file name
inline constexpr size_t SHAREDB_META_MAX = 63;    // characters of a metadata text
inline constexpr size_t SHAREDB_EXTLIST_SIZE = 32768;
inline constexpr size_t SHAREDB_ROOTS_MAX = 4095;  // characters of the share root list
inline constexpr int32_t SHAREDB_DIR_STEP = 512;
inline constexpr int32_t SHAREDB_FILE_STEP = 2048;
// The slice of one main tick, milliseconds.
inline constexpr uint32_t SHAREDB_SCAN_BUDGET_MS = 15;
// scan_step's answer when no scan is running.
inline constexpr int32_t SHAREDB_SCAN_IDLE = -1;
// A file with this suffix beside it is an unfinished download.
inline constexpr const char* SHAREDB_STATE_SUFFIX = ".KESTASTATE";
// A file with this suffix is a download kept after its digest differed.
inline constexpr const char* SHAREDB_REJECTED_SUFFIX = ".KESTABAD";

// The cache file: little-endian 32-bit integers, fixed-size text fields
// holding zero-terminated strings.
inline constexpr uint32_t SHAREDB_CACHE_MAGIC = 0xDBDBF11B;
inline constexpr size_t SHAREDB_CACHE_HEADER = 28;       // magic .. next_id
inline constexpr size_t SHAREDB_CACHE_DIR_RECORD = 1028;  // path[1024], root_len
inline constexpr size_t SHAREDB_CACHE_FILE_RECORD = 344;  // name[260], meta[64], dir, size_low, size_high, mtime, id

// One directory that holds at least one recorded file.
struct share_dir {
  const char* path;  // full path without trailing '/', in the arena; <= 1023 characters
  int32_t root_len;  // length of the share root's path this directory lies under
};

// One shared file. Strings live in the owning database's arena.
struct share_file {
  const char* name;  // without directory, <= 259 characters
  const char* meta;  // metadata text (<= 63 characters) or nullptr for none
  int32_t dir;       // index into the directory table
  uint32_t size_low;
  uint32_t size_high;
  int32_t mtime;     // last write, seconds since 1970 (signed 32-bit)
  int32_t id;        // unique within the database, 0 .. SHAREDB_ID_LIMIT - 1
  // Device and inode the scan found (file_identity key), so serving can
  // tell the scanned file from one swapped in after; 0 when loaded from the
  // cache, which does not hold it.
  uint64_t file_key;
};

// One directory waiting on (or being walked by) the scan.
// A directory is walked in two passes, each checking the clock after every
// entry: the listing pushes subdirectories and keeps the files that pass
// the filters, then those files are recorded. Knowing the whole listing
// first answers "is there a state file beside it?" without asking the file
// system once more for every file.
struct scan_candidate {
  uint32_t name_at;  // offset of the zero-terminated name in candidate_names
  uint32_t mtime;    // seconds since 1970
  uint64_t size;
  uint64_t file_key;
};

struct scan_frame {
  dir_enum find;      // open while the listing is under way
  int32_t dir = -1;   // share_dir index, -1 until a file of it is recorded
  int32_t root_len = 0;
  std::string path;   // <= SHAREDB_PATH_MAX characters; empty frames are skipped
  bool listed = false;                    // the listing pass is over
  std::vector<scan_candidate> candidates;  // files to record, in listing order
  std::string candidate_names;
  size_t next_candidate = 0;
  std::vector<std::string> state_names;  // entries named "*.KESTASTATE", sorted once listed
};

// The part of a directory's path below its share root ("" for the root
// itself), e.g. "music/rock" for "/srv/share/music/rock" under "/srv/share".
const char* share_dir_below_root(const share_dir& d);

class file_system;

class C_ShareDB {
 public:
  // Empty: no tables, no scan, ids from 0, extension list empty.
  C_ShareDB();
  // destroy().
  ~C_ShareDB();
  C_ShareDB(const C_ShareDB&) = delete;
  C_ShareDB& operator=(const C_ShareDB&) = delete;

  // Parses a list of extensions separated by ';' or spaces ("*" takes
  // every file, "." files without extension); replaces the list.
  void set_extlist(const char* text);
  // Whether an extension (the text after the name's last '.') is accepted.
  bool extension_accepted(const char* ext) const;

  // Drops any scan, clears the tables and queues one frame per share root of
  // roots (separated by ';', each losing one trailing '/'); the last root
  // is walked first. Roots too long to be a directory path are left out.
  void start_scan(const char* roots);
  // Scans for at most budget_ms of clock's tick, read after every
  // directory entry (as it is listed and as it is recorded) and after
  // every finished directory; the next call goes on with the next entry.
  // old is the previous database (ids and metadata of unchanged files are
  // taken from it) or nullptr; it must not change while the scan runs.
  // Returns SHAREDB_SCAN_IDLE when no scan runs, else file_count() (also
  // on the step that ends the scan; the call after it is idle).
  int32_t scan_step(clock_source& clock, uint32_t budget_ms, const C_ShareDB* old);
  // Drops the scan (closing its enumeration) without touching the tables.
  void stop_scan();
  bool scanning() const { return scan_running_; }

  // Frees every string and both tables; zeroes counts and totals. next_id
  // and reuse_ids stay.
  void clear();
  // stop_scan and clear (which releases the arena in one step). The object
  // stays usable.
  void destroy();

  // Looks up a file by id (negative ids fail). On success fills whichever
  // of path (directory, '/', name), meta (<= 63 characters, "" for none),
  // the size halves and the entry itself are given.
  [[nodiscard]] bool find_file(int32_t id, std::string* path, std::string* meta, uint32_t* size_low,
                               uint32_t* size_high, const share_file** entry = nullptr) const;

  // Writes the cache to a temporary file beside path and renames it over
  // path, so an interrupted save leaves the old cache whole. 0 or errno.
  [[nodiscard]] int save(const std::string& path) const;
  // The same, with the file operations going through fs.
  [[nodiscard]] int save(const std::string& path, file_system& fs) const;
  // Clears, then reads the cache at path. False (database left empty) when
  // it is missing, unreadable, of the wrong size or magic, has no
  // directories or files, or holds records that contradict each other.
  bool load(const std::string& path);

  // Read-only views for search, browse and the node entry.
  int32_t file_count() const { return files_.count(); }
  int32_t file_capacity() const { return files_.capacity(); }
  const share_file& file(int32_t i) const { return files_[i]; }  // REQUIRES: 0 <= i < file_count()
  int32_t dir_count() const { return dirs_.count(); }
  int32_t dir_capacity() const { return dirs_.capacity(); }
  const share_dir& dir(int32_t i) const { return dirs_[i]; }  // REQUIRES: 0 <= i < dir_count()
  uint32_t total_mb() const { return total_mb_; }
  uint32_t total_rem() const { return total_rem_; }  // bytes, below 1 MiB
  int32_t newest_mtime() const { return newest_mtime_; }
  int32_t next_id() const { return next_id_; }
  bool reuse_ids() const { return reuse_ids_; }
  // Bytes the database holds from the system: arena plus table indexes.
  size_t memory_used() const;

 private:
  void add_size(uint64_t size);
  void prepare_reuse(const C_ShareDB* old);
  // Listing pass, one entry: skips it, queues a subdirectory or keeps a
  // file as a candidate.
  void list_entry(scan_frame& frame, const dir_entry& e);
  // Records the next candidate of frame unless a state file lies beside it.
  void record_candidate(scan_frame& frame, const C_ShareDB* old);
  void record_file(scan_frame& frame, const char* name, const scan_candidate& c, const C_ShareDB* old);
  // Id reuse for the file just recorded: the old entry with the same
  // directory path, name, size and time, or nullptr.
  const share_file* match_old(const share_file& f, const C_ShareDB& old);

  std::vector<scan_frame> scan_stack_;
  bool scan_running_ = false;
  sharedb_table<share_dir, SHAREDB_DIR_STEP> dirs_;
  sharedb_table<share_file, SHAREDB_FILE_STEP> files_;
  uint32_t total_mb_ = 0;
  uint32_t total_rem_ = 0;
  int32_t newest_mtime_ = 0;
  int32_t match_pos_ = 0;
  int32_t match_state_ = 0;  // 0 not tried, 1 not in the old database, 2 found at match_pos_
  // Where the name search in the found directory starts: just after the
  // last name found there, so an unchanged directory costs one compare a file.
  int32_t name_hint_ = 0;
  int32_t next_id_ = 0;
  bool reuse_ids_ = false;
  // Zero-terminated entries one after another, ended by an empty entry.
  char extlist_[SHAREDB_EXTLIST_SIZE];
  std::string path_buf_;  // scratch for full paths, kept to spare allocations
  arena heap_;
};
