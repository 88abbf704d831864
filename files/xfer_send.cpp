#include "files/xfer_send.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "crypto/sha1.h"
#include "files/direct_link.h"
#include "files/files_context.h"
#include "files/sharedb_manage.h"
#include "msg/dispatch.h"
#include "msg/payload_view.h"
#include "msg/queuelist.h"
#include "net/admission.h"
#include "net/connection.h"
#include "net/listen.h"
#include "platform/os_error.h"

namespace {

constexpr uint64_t FOUR_GIB = uint64_t(1) << 32;
constexpr uint64_t CHUNK = uint64_t(FILESENDREPLY_CHUNK_SIZE);

// Wrap-safe "more than limit seconds since then"; a clock that stepped
// back reads as no time passed rather than as a huge gap.
bool expired(uint32_t now, uint32_t then, uint32_t limit) { return int32_t(now - then) > int32_t(limit); }

size_t last_separator(const std::string& path) { return path.find_last_of("\\/"); }

// The name with at most its two nearest directories in front, cut to 511
// characters, backslashes as '/'.
std::string make_display_name(const std::string& path, bool full) {
  size_t from = 0;
  if (full) {
    int seps = 0;
    for (size_t i = path.size(); i-- > 0;) {
      if ((path[i] == '/' || path[i] == '\\') && ++seps == 3) {
        from = i + 1;
        break;
      }
    }
  } else {
    const size_t s = last_separator(path);
    from = s == std::string::npos ? 0 : s + 1;
  }
  std::string d = path.substr(from, XFER_DISPLAY_NAME_MAX);
  for (char& c : d)
    if (c == '\\') c = '/';
  return d;
}

// The reply message carrying p on the route of guid.
msg_header file_reply_message(const uint8_t guid[16], payload_ref p) {
  msg_header h;
  h.type = MSG_FILE_REPLY;
  h.length = uint16_t(p->length);
  h.payload = std::move(p);
  std::memcpy(h.guid, guid, 16);
  return h;
}

void send_file_reply(files_context& ctx, const uint8_t guid[16], payload_ref p) {
  if (!p || !ctx.links) return;
  msg_header h = file_reply_message(guid, std::move(p));
  (void)ctx.links->send(h);
}

}  // namespace

uint64_t xfer_chunk_count(uint64_t size) {
  const uint64_t n = size / CHUNK + (size % CHUNK ? 1 : 0);
  return n ? n : 1;
}

void send_file_error_reply(files_context& ctx, const uint8_t guid[16], int code) {
  filesendreply r;
  r.error = code;
  send_file_reply(ctx, guid, r.make(ctx.log));
}

xfer_send::xfer_send(files_context& ctx) : ctx_(ctx), reply_(std::make_unique<filesendreply>()) {}

void xfer_send::set_reply_guid(const uint8_t guid[16]) { std::memcpy(reply_guid_, guid, 16); }

void xfer_send::set_status(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(status_buf_, sizeof status_buf_, fmt, ap);
  va_end(ap);
  has_status_ = true;
}

int xfer_send::percent(uint64_t n) const { return int(n * 100 / nchunks_total_); }

void xfer_send::send_reply(payload_ref p) { send_file_reply(ctx_, reply_guid_, std::move(p)); }

std::unique_ptr<xfer_send> xfer_send::start(files_context& ctx, const uint8_t guid[16], const filerequest& req,
                                            const std::string& path, const share_file* shared) {
  std::unique_ptr<xfer_send> x(new xfer_send(ctx));
  x->set_reply_guid(guid);
  x->file_id_ = req.file_id;
  x->open(req, path, shared);
  x->last_activity_ = ctx.clock.now_seconds();
  if (x->has_status_) send_file_error_reply(ctx, x->reply_guid_, FILESENDREPLY_ERR_NOT_SERVED);
  return x;
}

void xfer_send::open(const filerequest& req, const std::string& path, const share_file* shared) {
  if (path.empty()) return set_status("%s", XFER_STATUS_NOT_IN_DB);
  const size_t sep = last_separator(path);
  const std::string name = sep == std::string::npos ? path : path.substr(sep + 1);
  uint8_t digest[20];
  sha1(name.data(), name.size() < XFER_NAME_SHA_MAX ? name.size() : XFER_NAME_SHA_MAX, digest);
  if (std::memcmp(digest, req.name_sha, sizeof digest) != 0) return set_status("%s", XFER_STATUS_NAME_MISMATCH);

  display_name_ = make_display_name(path, ctx_.setting_int("ulfullpaths", 0) != 0);
  // A link put in the file's place after the scan could point anywhere the
  // server may read: it is refused, not followed.
  const int rc = file_.open_read(path, true);
  if (rc != 0) {
    if (rc == OS_ERR_IS_LINK)
      ctx_.log.write(LOG_WARNING, "File Send: %s: refused, a symbolic link took the shared file's place", path.c_str());
    else if (os_error_out_of_handles(rc))
      ctx_.log.write(LOG_ERROR, "File Send: cannot open %s: %s", path.c_str(), os_error_text(rc).c_str());
    return set_status("%s", XFER_STATUS_NOT_ON_DISK);
  }
  if (shared && !is_shared_file(*shared)) {
    file_.close();
    return set_status("%s", XFER_STATUS_NOT_ON_DISK);
  }
  const int64_t size = file_.size();
  // A size that cannot be read is served as an empty file rather than as
  // 16 EiB of chunks.
  const uint64_t usize = size < 0 ? 0 : uint64_t(size);
  size_low_ = uint32_t(usize);
  size_high_ = uint32_t(usize >> 32);
  ctime_ = file_.ctime();
  mtime_ = file_.mtime();

  const uint64_t sha_limit = uint64_t(uint32_t(ctx_.setting_int("maxsizesha", 32))) << 20;
  // The digest runs a slice per transfer step; the header waits for it.
  if (ctx_.setting_int("shafiles", 1) != 0 && usize < sha_limit && usize < FOUR_GIB && req.has_chunk0)
    digest_.start(usize);
  if (ctx_.setting_int("nickonxfers", 1) != 0) reply_->set_nick(ctx_.prof.nick.c_str());
  if (ctx_.setting_int("directxfers", 1) != 0) offer_direct_link(req);

  nchunks_total_ = xfer_chunk_count(usize);
  position_ = 0;
  on_request(req);
  // A small file is hashed at once, so its first header goes as before.
  if (digest_.running()) digest_step();
}

bool xfer_send::is_shared_file(const share_file& shared) {
  file_identity id;
  if (!file_.identity(id)) return false;
  // The scan records device and inode; a database loaded from its cache
  // has only the last-write time, which a swapped-in file rarely shares.
  const bool same = id.regular && (shared.file_key != 0 ? id.key == shared.file_key
                                                         : int32_t(id.mtime) == shared.mtime);
  if (!same)
    ctx_.log.write(LOG_WARNING, "File Send: %s: refused, not the file that was shared", display_name_.c_str());
  return same;
}

void xfer_send::digest_step() {
  if (!digest_.step(file_, ctx_.clock, ctx_.digest_time)) return;
  std::memcpy(reply_->sha, digest_.value(), sizeof reply_->sha);
  position_ = -1;  // the digest moved the read position
  ahead_len_ = 0;
}

void xfer_send::offer_direct_link(const filerequest& req) {
  if (req.ip != 0 && req.port != 0) direct_connect(ctx_, req.ip, req.port);
  uint32_t address = 0;
  uint16_t port = 0;
  if (!direct_link_address(ctx_, address, port)) return;
  reply_->ip = address;
  reply_->port = port;
}

void xfer_send::on_request(const filerequest& req) {
  if (has_status_) return;
  last_activity_ = ctx_.clock.now_seconds();
  if (req.mode == FILEREQ_MODE_COMPLETED) return set_status("%s", XFER_STATUS_COMPLETED);
  if (req.mode != FILEREQ_MODE_DATA) return set_status("Aborted @ %d%%", percent(sent_));
  if (req.file_id != file_id_) return set_status("%s", XFER_STATUS_DIFFERENT_INDEX);
  reply_->chunk = FILESENDREPLY_HEADER;
  reply_->size_low = size_low_;
  reply_->size_high = size_high_;
  reply_->ctime = ctime_;
  reply_->mtime = mtime_;
  list_len_ = 0;
  // A new request reads the file afresh: it may follow a change.
  ahead_len_ = 0;
  for (int i = 0; i < req.chunk_count(); i++) {
    if (req.chunk(i) < nchunks_total_) list_[list_len_++] = req.chunk(i);
  }
  // A request for nothing that exists still learns the file's size and
  // gets the first chunk, so it can tell an empty answer from a lost one.
  if (list_len_ == 0) list_[list_len_++] = 0;
  list_pos_ = 0;
  reply_->nchunks = uint32_t(list_len_);
  header_pending_ = true;
}

bool xfer_send::tick() {
  if (has_status_) return true;
  const uint32_t now = ctx_.clock.now_seconds();
  if (expired(now, last_activity_, XFER_SEND_TIMEOUT_S)) {
    set_status("Timed out @ %d%%", percent(highest_));
    ctx_.log.write(LOG_INFORM, "File Send: %s: %s", display_name_.c_str(), status_buf_);
    return true;
  }
  if (digest_.running()) {
    // Hashing is activity: a long digest must not time the upload out.
    last_activity_ = now;
    digest_step();
    if (digest_.running()) return false;
  }
  if (header_pending_) {
    header_pending_ = false;
    send_reply(reply_->make(ctx_.log));
    // Only the first header advertises the direct-link address.
    reply_->ip = 0;
    reply_->port = 0;
    last_activity_ = now;
  }
  return false;
}

int xfer_chunk_batch::held_count(const queue* q) const {
  int c = 0;
  for (int i = 0; i < n; i++) c += links[i] == q;
  return c;
}

int xfer_chunk_batch::held_bytes(const queue* q) const {
  int b = 0;
  for (int i = 0; i < n; i++)
    if (links[i] == q) b += MSG_HEADER_SIZE + msg_padded_length(msgs[i].length);
  return b;
}

void xfer_chunk_batch::flush(files_context& ctx) {
  if (n && ctx.links) (void)ctx.links->send_batch(msgs, n);
  for (int i = 0; i < n; i++) msgs[i].payload.reset();
  n = 0;
}

bool xfer_send::send_chunk(bool fill_window, xfer_chunk_batch* batch) {
  // Chunks follow their header, which waits for the digest.
  if (has_status_ || list_pos_ >= list_len_ || header_pending_ || digest_.running()) return false;
  last_activity_ = ctx_.clock.now_seconds();
  if (!ctx_.links) return false;
  const queue* q = ctx_.links->link(ctx_.links->find_route(MSG_FILE_REPLY, reply_guid_));
  if (!q) return false;
  // Chunks held in the batch count as queued already.
  const int count = q->count() + (batch ? batch->held_count(q) : 0);
  if (count * XFER_QUEUE_SHARE >= q->capacity()) return false;
  if (fill_window && count > 0 && q->conn() &&
      q->queued_bytes() + (batch ? batch->held_bytes(q) : 0) >= q->conn()->send_window())
    return false;

  const uint32_t chunk = list_[list_pos_++];
  if (chunk >= nchunks_total_) return false;
  payload_ref p;
  if (fill_window) {
    p = read_ahead_chunk(chunk);
    if (!p) return false;
  } else {
    p = filesendreply::make_data_payload(int32_t(chunk), FILESENDREPLY_CHUNK_SIZE);
    if (!p) return false;
    const int64_t got = read_at(int64_t(uint64_t(chunk) * CHUNK), p->data + FILESENDREPLY_DATA_OFFSET,
                                size_t(FILESENDREPLY_CHUNK_SIZE));
    if (got < FILESENDREPLY_CHUNK_SIZE) {
      // The last chunk (or a failed read) is shorter: send exactly the bytes read.
      p = filesendreply::make_data_payload(int32_t(chunk), p->data + FILESENDREPLY_DATA_OFFSET, int(got));
      if (!p) return false;
    }
  }
  if (batch && p) {
    batch->msgs[batch->n] = file_reply_message(reply_guid_, std::move(p));
    batch->links[batch->n++] = q;
    if (batch->n == xfer_chunk_batch::MAX) batch->flush(ctx_);
  } else {
    send_reply(std::move(p));
  }
  if (chunk > highest_) highest_ = chunk;
  sent_++;
  return true;
}

int64_t xfer_send::read_at(int64_t offset, uint8_t* out, size_t len) {
  if (position_ != offset) position_ = file_.seek(offset) == offset ? offset : -1;
  if (position_ != offset) return 0;
  const int64_t got = file_.read(out, len);
  if (got < 0) {
    position_ = -1;  // where a failed read leaves the position is unknown
    return 0;
  }
  position_ += got;
  return got;
}

payload_ref xfer_send::read_ahead_chunk(uint32_t chunk) {
  const int64_t offset = int64_t(uint64_t(chunk) * CHUNK);
  if (offset < ahead_offset_ || offset >= ahead_offset_ + ahead_len_) {
    // The run of chunks that follow this one in the request and in the
    // file; the block never holds a byte this request does not ask for.
    int run = 1;
    while (run < XFER_READ_AHEAD_CHUNKS && list_pos_ - 1 + run < list_len_ &&
           list_[list_pos_ - 1 + run] == chunk + uint32_t(run))
      run++;
    if (!ahead_) ahead_.reset(new (std::nothrow) uint8_t[size_t(XFER_READ_AHEAD_CHUNKS) * CHUNK]);
    if (!ahead_) return payload_ref();
    ahead_offset_ = offset;
    ahead_len_ = read_at(offset, ahead_.get(), size_t(run) * CHUNK);
  }
  const int64_t left = ahead_offset_ + ahead_len_ - offset;
  const int n = left < int64_t(CHUNK) ? int(left) : FILESENDREPLY_CHUNK_SIZE;
  return filesendreply::make_data_payload(int32_t(chunk), ahead_.get() + (offset - ahead_offset_), n);
}

void handle_file_request(files_context& ctx, const msg_header& m) {
  filerequest req;
  const payload_view v = payload_bytes(m);
  if (!req.parse(v.data, v.len)) return;
  if (std::memcmp(req.dest_id, ctx.prof.client_id, sizeof req.dest_id) != 0) return;

  for (auto& up : ctx.uploads) {
    if (std::memcmp(up->reply_guid(), req.xfer_id, 16) == 0) {
      up->set_reply_guid(m.guid);
      up->on_request(req);
      return;
    }
  }
  if (req.mode != FILEREQ_MODE_DATA) return;
  if (ctx.setting_int("limit_uls", 1) != 0 &&
      int64_t(ctx.uploads.size()) >= int64_t(ctx.setting_int("ul_limit", 16)))
    return;

  std::string path;
  bool resolved = false;
  const share_file* shared = nullptr;
  if (req.file_id >= FILE_ID_FULLPATH_BASE) {
    auto it = ctx.fullpath_files.find(req.file_id);
    if (it != ctx.fullpath_files.end()) {
      path = it->second;
      resolved = true;
    }
  } else if (req.file_id >= 0 && (ctx.prof.downloadflags & DOWNLOAD_SHARE_ON)) {
    const C_ShareDB* db = live(ctx);
    resolved = db && db->find_file(req.file_id, &path, nullptr, nullptr, nullptr, &shared);
  }
  if (!resolved) return send_file_error_reply(ctx, m.guid, FILESENDREPLY_ERR_NOT_SERVED);

  std::unique_ptr<xfer_send> x = xfer_send::start(ctx, m.guid, req, path, shared);
  if (!x->status()) ctx.uploads.push_back(std::move(x));
}
