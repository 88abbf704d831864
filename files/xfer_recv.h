// One download (`xfer_recv`): fetches a file that another node pushed to
// this one, or that this node asked for, with file requests naming the
// sending node and the chunks still missing, and file replies carrying a
// header and the chunks. The chunks go into the target file under the
// download directory; a state file beside it (target + ".KESTASTATE", see
// download_state.h) lets a later download of the same offer resume. The
// window of chunks asked for at a time adapts to how much of each request
// arrives. The whole-file digest at the end is computed a slice per
// transfer step. Main thread only.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "files/chunk_map.h"
#include "files/file_digest.h"
#include "files/file_reply.h"
#include "files/file_request.h"
#include "files/sharedb.h"
#include "platform/file.h"

struct files_context;
struct uploadrequest;

enum : int32_t {
  XFER_RECV_WINDOW_START = 32,
  XFER_RECV_WINDOW_MIN = 4,
  XFER_RECV_WINDOW_MAX = 64,
  XFER_RECV_NO_HEADER = 100000000,    // `outstanding` before the first header
  XFER_RECV_AWAIT_HEADER = 1000000,   // `outstanding` from a request until its header
  XFER_RECV_NO_DIRS = 0x10000000,     // `made_dirs_len` when no directory was made
};
inline constexpr uint32_t XFER_RECV_REPLY_WAIT = 30;  // seconds of silence a request is given
inline constexpr uint32_t XFER_RECV_STATE_SAVE = 60;  // seconds between state file rewrites
// A completed file whose digest differs is renamed to target + this, so
// it never stands under its name as if it had arrived whole.
inline constexpr const char* XFER_RECV_BAD_SUFFIX = SHAREDB_REJECTED_SUFFIX;
inline constexpr const char* XFER_RECV_TOO_LARGE = "File too large";

// The size text of a log line: "%u.%u KB", "%u.%u MB", "%u MB", "%u.%u GB"
// or "%u GB", truncated, never rounded.
std::string format_size(uint32_t size_high, uint32_t size_low);

class xfer_recv {
 public:
  // Finishes the files: a finished download gets its size and times and
  // loses its state file (and is renamed with XFER_RECV_BAD_SUFFIX when its
  // digest differed); an unfinished one keeps its state for a resume,
  // unless nothing was written, in which case the empty target, its state
  // file and the directories made for it are removed. A target that was
  // removed while open (with its folder, say) is logged as lost, in one
  // line, and keeps no state file.
  ~xfer_recv();
  xfer_recv(const xfer_recv&) = delete;
  xfer_recv& operator=(const xfer_recv&) = delete;

  // Once per transfer step: the next slice of the final digest, or the
  // periodic state save, the reply time-out, the window and the next
  // request. True when the download has ended.
  [[nodiscard]] bool tick();

  // A file reply to the newest request, as filesendreply::parse decoded it
  // (malformed replies are not handed here). r is freed unless it becomes
  // the new header.
  void on_reply(std::unique_ptr<filesendreply> r, filesendreply_form form);

  bool ended() const { return result.has_value() || finished; }

  // The record. Readable by tests and the log; the operations above are
  // the only writers.
  std::string state_path;              // target_path + ".KESTASTATE"
  std::string target_path;
  uint32_t deadline = 0;               // seconds since 1970: reference of the reply time-out
  std::optional<std::string> result;   // final result; none while running
  std::unique_ptr<filesendreply> header;  // newest header received
  int32_t outstanding = XFER_RECV_NO_HEADER;  // chunks still expected for the newest request
  uint8_t last_request_guid[16] = {};  // GUID of the newest data request sent
  binary_file file;                    // the target
  bool has_state = false;              // state_path is this download's state file
  int32_t made_dirs_len = XFER_RECV_NO_DIRS;  // download_dir's length when directories were made
  std::string made_dirs_top;           // the topmost directory made for this download
  uint64_t write_pos = 0;              // position in `file`
  chunk_map chunks;                    // the chunks present; empty until a size is known
  uint8_t file_sha[20] = {};           // digest as announced; zero when none
  char peer_nick[32] = {};
  filerequest request;                 // built and re-sent
  uint32_t present = 0;
  uint32_t chunk_count = 0;            // 64 until the size is known
  uint32_t first_missing = 0;          // where the next request starts looking
  uint32_t ctime = 0, mtime = 0;       // seconds since 1970 from the header, 0 when none
  uint32_t size_low = 0xFFFFFFFFu, size_high = 0xFFFFFFFFu;  // all ones until known
  bool finished = false;               // the last chunk arrived and the end was handled
  bool reply_seen = false;             // a reply arrived since the newest request
  uint32_t next_state_save = 0;        // seconds since 1970
  int32_t window = XFER_RECV_WINDOW_START;
  bool target_was_open = false;        // the target was opened or created
  bool verifying = false;              // all chunks are in; the digest is being computed

  // Set by begin_download: the ticket that names this download, and for a
  // pushed file the serial of the link its request came by (else 0).
  uint32_t ticket = 0;
  uint64_t via_link = 0;

 private:
  // begin_download (files/download_start.h) keeps the limits on running
  // downloads, so it is the only caller of create.
  friend class download_entry;
  // Opens or resumes the target for path (the peer's name, possibly with
  // directories) under download_dir and sends the first request to the
  // node that key names ("<32 upper-case hex digits of its client id>:<file
  // id>"). offer is the upload request (its announced size and nick), or
  // null. A name that another download in ctx.downloads uses, or whose
  // state file belongs to another sender (by client id in a record that
  // names one, else by nick), is taken; a state file is resumed only for
  // the same sender and size, and a record in an older layout is rewritten
  // in the current one at once. An announced size beyond
  // recv_maxsize or the download directory's free space is refused
  // (XFER_RECV_TOO_LARGE, logged). Never fails: a failure is recorded in
  // `result`, and the download then ends at its first tick. ctx (and its
  // link list) must outlive it.
  static std::unique_ptr<xfer_recv> create(files_context& ctx, const std::string& key, const std::string& path,
                                           const std::string& download_dir, const uploadrequest* offer);
  explicit xfer_recv(files_context& ctx) : ctx_(ctx) {}
  void open_target(const std::string& key, const std::string& path, const std::string& download_dir,
                   const uploadrequest* offer);
  // Whether another download of this node writes to path.
  bool in_progress(const std::string& path) const;
  // Reads the open state file; false when it belongs to another offer.
  bool read_state(binary_file& state, const uploadrequest* offer);
  // Whether the download directory can take a file of size; logs a refusal.
  bool size_allowed(uint64_t size);
  void build_request();
  void send_request(bool data_request);
  // The one writer of the state file: replaces it whole.
  void save_state();
  void on_header(std::unique_ptr<filesendreply> r);
  void on_data(const filesendreply& r);
  void complete();
  void finish();
  bool bit(uint32_t c) const { return chunks.test(c); }
  void fail(const char* text) { result = text; }
  // Refuses the transfer: a result, and a request that ends the sender's upload.
  void refuse(const char* text);

  files_context& ctx_;
  std::string download_dir_;
  uint8_t expected_sha_[20] = {};  // what the final digest must equal
  bool rewrite_old_state_ = false;  // the resumed record is in an older layout
  file_digest digest_;
  // A fast node hashes the chunks of a download that arrives whole and in
  // order as they are written, so completing it needs no second read of
  // the file. Anything else (a resume, a chunk out of order or short)
  // drops back to the digest of the file on disk.
  void stream_chunk(uint32_t c, const filesendreply& r, bool exact_size);
  bool streaming_ = false;
  uint32_t stream_next_ = 0;
  sha1_ctx stream_{};
};
