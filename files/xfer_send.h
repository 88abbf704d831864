// Uploads: serving a file of this node to a node that asks for it with
// file requests. One xfer_send runs each upload; it answers every data
// request with a header and then, one per transfer step, the chunks the
// request named, paced by the fill level of the queue toward the
// requester. Each new request names the upload by the GUID of the previous
// one, and every reply follows the path of the newest. Main thread only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/printf_check.h"
#include "files/file_digest.h"
#include "files/file_reply.h"
#include "files/file_request.h"
#include "msg/header.h"
#include "platform/file.h"

class queue;
struct files_context;
struct share_file;

inline constexpr uint32_t XFER_SEND_TIMEOUT_S = 300;      // seconds without activity
inline constexpr size_t XFER_DISPLAY_NAME_MAX = 511;      // characters of display_name
inline constexpr size_t XFER_NAME_SHA_MAX = 511;          // characters of the name the digest covers
// A queue toward the requester holding this share of its capacity or more
// gets no chunk: uploads leave room for every other kind of traffic.
inline constexpr int XFER_QUEUE_SHARE = 4;
// With fast links an upload reads up to this many chunks that follow each
// other in its request and in the file with one read, instead of a read
// per chunk.
inline constexpr int XFER_READ_AHEAD_CHUNKS = 16;

// The statuses that end an upload.
inline constexpr const char* XFER_STATUS_NOT_IN_DB = "File not found in DB";
inline constexpr const char* XFER_STATUS_NAME_MISMATCH = "Filename mismatch";
inline constexpr const char* XFER_STATUS_NOT_ON_DISK = "File not found on disk";
inline constexpr const char* XFER_STATUS_COMPLETED = "Completed";
inline constexpr const char* XFER_STATUS_DIFFERENT_INDEX = "Got different index";

// Chunk messages of fast-link upload turns held back so that their digests
// are computed together; they go out in the order they were made, and the
// turns that follow see the queues as if they had gone already.
struct xfer_chunk_batch {
  static constexpr int MAX = 6;
  msg_header msgs[MAX];
  const queue* links[MAX] = {};
  int n = 0;
  // Messages and bytes held for q.
  int held_count(const queue* q) const;
  int held_bytes(const queue* q) const;
  // Sends the held messages with queuelist::send_batch and empties the batch.
  void flush(files_context& ctx);
};

// The chunk count of a file: size / 4096 rounded up, at least 1 (an empty
// file has one empty chunk).
[[nodiscard]] uint64_t xfer_chunk_count(uint64_t size);

class xfer_send {
 public:
  // Starts an upload for a data request (message GUID guid, decoded req)
  // of the file at path (empty: the id resolved to nothing usable). Checks
  // the name digest, opens the file without following a link at its last
  // step, checks it is the regular file the share database recorded in
  // `shared` (device and inode, or the last-write time where the database
  // came from its cache; null: no check), reads its size and times, starts
  // the whole-file digest when allowed, offers a direct link, and applies
  // the request. When the start ends with a status an error reply of code
  // 1 has already been sent; the caller discards the upload. ctx must
  // outlive the upload. Never null.
  static std::unique_ptr<xfer_send> start(files_context& ctx, const uint8_t guid[16], const filerequest& req,
                                          const std::string& path, const share_file* shared = nullptr);
  ~xfer_send() = default;
  xfer_send(const xfer_send&) = delete;
  xfer_send& operator=(const xfer_send&) = delete;

  // A further request of this upload. Nothing once the upload has a
  // status. Mode 2 completes it, other non-zero modes abort it; mode 0
  // with this upload's file id replaces the chunks still to send and
  // queues one new header, with another file id it ends the upload.
  void on_request(const filerequest& req);
  // The first half of a transfer step: true when the upload has ended (it
  // had a status, or it timed out now, which is logged); otherwise hashes
  // the next slice of a running digest, or sends a pending header once the
  // digest it carries is ready. The caller removes an ended upload.
  [[nodiscard]] bool tick();
  // The second half: sends at most one chunk, when chunks are left, the
  // header has gone and the queue of the link toward the requester is less
  // than a quarter full. With fill_window (fast links) the queue must also
  // hold less than the link's send window, so repeated calls keep exactly
  // one window queued, and the file is read ahead: up to
  // XFER_READ_AHEAD_CHUNKS chunks of the request that follow each other in
  // the file come from one read (a new request reads afresh). True when a
  // chunk went out. With a batch (fast links only) the chunk is held there
  // and sent when it fills or the caller flushes it.
  bool send_chunk(bool fill_window = false, xfer_chunk_batch* batch = nullptr);

  // The final status, or nullptr while the upload runs.
  const char* status() const { return has_status_ ? status_buf_ : nullptr; }

  // Read-only views for the transfer step, logs and tests.
  const uint8_t* reply_guid() const { return reply_guid_; }
  void set_reply_guid(const uint8_t guid[16]);
  const std::string& display_name() const { return display_name_; }
  int32_t file_id() const { return file_id_; }
  uint64_t size() const { return (uint64_t(size_high_) << 32) | size_low_; }
  uint64_t nchunks_total() const { return nchunks_total_; }
  uint32_t sent() const { return sent_; }
  uint32_t highest() const { return highest_; }
  int list_len() const { return list_len_; }
  int list_pos() const { return list_pos_; }
  bool header_pending() const { return header_pending_; }
  bool digest_running() const { return digest_.running(); }
  const filesendreply& header() const { return *reply_; }
  uint32_t last_activity() const { return last_activity_; }

 private:
  explicit xfer_send(files_context& ctx);
  // Step B after the fields are set; leaves a status on failure.
  void open(const filerequest& req, const std::string& path, const share_file* shared);
  // Whether the open file is the one the share database recorded; logs a refusal.
  bool is_shared_file(const share_file& shared);
  // The next slice of the whole-file digest; on the last, the header gets it.
  void digest_step();
  void offer_direct_link(const filerequest& req);
  void set_status(const char* fmt, ...) KESTA_PRINTF(2, 3);
  // Percent of the file that n chunks make, for the status texts.
  int percent(uint64_t n) const;
  // Sends p (a header or chunk payload) as MSG_FILE_REPLY on the route of
  // reply_guid; nothing for an empty handle.
  void send_reply(payload_ref p);
  // Reads up to len bytes at offset into out, seeking only when the read
  // position is elsewhere; the bytes read, 0 when the read failed.
  int64_t read_at(int64_t offset, uint8_t* out, size_t len);
  // The payload of chunk (the list's entry at list_pos_ - 1) from the
  // read-ahead block, which is refilled from chunk on when it does not
  // hold it; empty when no memory is left.
  payload_ref read_ahead_chunk(uint32_t chunk);

  files_context& ctx_;
  uint32_t last_activity_ = 0;  // seconds since 1970
  bool has_status_ = false;
  char status_buf_[64] = {};
  std::string display_name_;
  uint32_t ctime_ = 0;
  uint32_t mtime_ = 0;
  uint8_t reply_guid_[16] = {};
  binary_file file_;
  int32_t file_id_ = FILEREQ_NO_FILE;
  bool header_pending_ = false;
  uint32_t size_low_ = 0;
  uint32_t size_high_ = 0;
  uint64_t nchunks_total_ = 1;
  // Where the file's read position is; -1 when unknown (after a failed
  // seek), so the next chunk seeks again.
  int64_t position_ = 0;
  uint32_t list_[FILEREQ_MAX_CHUNKS] = {};
  int list_pos_ = 0;
  int list_len_ = 0;
  uint32_t sent_ = 0;
  uint32_t highest_ = 0;
  // The read-ahead block (made on first use) and the part of the file it
  // holds: ahead_len_ bytes from ahead_offset_; 0 when it holds nothing.
  std::unique_ptr<uint8_t[]> ahead_;
  int64_t ahead_offset_ = 0;
  int64_t ahead_len_ = 0;
  // The header values (4 KB with its unused data buffer, so on the heap).
  std::unique_ptr<filesendreply> reply_;
  file_digest digest_;
};

// The dispatcher's entry for MSG_FILE_REQUEST: m is the whole message (its
// GUID and payload, which stays with the caller). Requests for another
// node, requests other than data requests that match no upload, and new
// requests beyond the upload limit are dropped without answer; a file that
// cannot be resolved is answered with an error reply of code 1.
void handle_file_request(files_context& ctx, const msg_header& m);

// Sends an error reply (MSG_FILE_REPLY of `code` zero bytes) answering the
// request whose GUID is guid.
void send_file_error_reply(files_context& ctx, const uint8_t guid[16], int code);
