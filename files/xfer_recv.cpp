#include "files/xfer_recv.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/bytes.h"
#include "common/hex.h"
#include "common/log.h"
#include "crypto/sha1.h"
#include "files/direct_link.h"
#include "files/download_state.h"
#include "files/download_target.h"
#include "files/files_context.h"
#include "files/upload_request.h"
#include "net/admission.h"
#include "net/connection.h"
#include "net/listen.h"
#include "platform/file_system.h"
#include "platform/os_error.h"
#include "platform/resources.h"

namespace {

constexpr size_t kKeyMinLen = 34;     // 32 hex digits, ':' and at least one digit
constexpr size_t kKeyIdOffset = 33;
constexpr int kMaxNameNumber = 255;   // base.255.ext is the last candidate

bool out_of_descriptors(int rc) { return os_error_out_of_handles(rc); }

uint64_t size_of(uint32_t high, uint32_t low) { return (uint64_t(high) << 32) | low; }

// The address a request offers for a direct link, or false for none.
bool direct_offer(files_context& ctx, uint32_t& ip, uint16_t& port) {
  return ctx.setting_int("directxfers", 1) && direct_link_address(ctx, ip, port);
}

}  // namespace

std::string format_size(uint32_t size_high, uint32_t size_low) {
  char buf[48];
  if (size_high != 0) {
    std::snprintf(buf, sizeof buf, "%u GB", size_high * 4u + (size_low >> 30));
  } else if (size_low < 1048576u) {
    std::snprintf(buf, sizeof buf, "%u.%u KB", size_low >> 10, ((size_low * 10u) >> 10) % 10u);
  } else if (size_low < 268435456u) {
    std::snprintf(buf, sizeof buf, "%u.%u MB", size_low >> 20, ((size_low * 10u) >> 20) % 10u);
  } else if (size_low < 1073741824u) {
    std::snprintf(buf, sizeof buf, "%u MB", size_low >> 20);
  } else {
    std::snprintf(buf, sizeof buf, "%u.%u GB", size_low >> 30, (((size_low >> 20) % 1024u) * 10u) >> 10);
  }
  return buf;
}

std::unique_ptr<xfer_recv> xfer_recv::create(files_context& ctx, const std::string& key, const std::string& path,
                                             const std::string& download_dir, const uploadrequest* offer) {
  std::unique_ptr<xfer_recv> x(new xfer_recv(ctx));
  x->request.clear();

  const size_t sep = path.find_last_of("/\\");
  const std::string file_name = sep == std::string::npos ? path : path.substr(sep + 1);
  sha1(file_name.data(), file_name.size(), x->request.name_sha);
  if (ctx.setting_int("nickonxfers", 1)) x->request.set_nick(ctx.prof.nick.c_str());
  uint32_t ip = 0;
  uint16_t port = 0;
  if (direct_offer(ctx, ip, port)) {
    x->request.ip = ip;
    x->request.port = port;
  }

  x->ctime = x->mtime = 0;
  x->open_target(key, path, download_dir, offer);
  if (x->result) return x;
  // A record in the layout of earlier releases is written in the current
  // one at once, not only when the first reply comes.
  if (x->rewrite_old_state_ && x->has_state) x->save_state();

  const uint32_t now = ctx.clock.now_seconds();
  x->next_state_save = now + XFER_RECV_STATE_SAVE;
  if (x->chunk_count == 0) x->chunk_count = 64;

  x->build_request();
  x->send_request(true);
  // Only the first request offers a direct link.
  x->request.ip = 0;
  x->request.port = 0;
  x->deadline = now + XFER_RECV_REPLY_WAIT;
  return x;
}

void xfer_recv::open_target(const std::string& key, const std::string& path, const std::string& download_dir,
                            const uploadrequest* offer) {
  // The key is checked first, so a bad one creates nothing.
  if (key.size() < kKeyMinLen || hex_decode_id(key.c_str(), request.dest_id) != 0) {
    fail("Malformed address");
    return;
  }
  request.file_id = int32_t(uint32_t(std::strtoll(key.c_str() + kKeyIdOffset, nullptr, 10)));

  std::string dir = download_dir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  download_dir_ = dir;
  if (!download_name_safe(path)) {
    ctx_.log.write(LOG_WARNING, "File Recv: %s: refused an unsafe file name", path.c_str());
    fail("Invalid file name");
    return;
  }
  const download_name_parts parts = download_split_name(download_local_name(path));
  if (!parts.dir.empty()) {
    made_dirs_len = int32_t(dir.size());
    // A failure shows when the target cannot be opened below.
    (void)download_make_dirs(dir, parts.dir, made_dirs_top);
  }

  const int last = ctx_.setting_int("download_only_on", 1) == 0 ? kMaxNameNumber : 1;
  bool taken = true;
  bool state_on_disk = false;
  binary_file state;
  for (int n = 1; n <= last; n++) {
    const std::string candidate = download_candidate(dir, parts, n);
    if (!download_path_inside(dir, candidate)) {
      fail("Invalid file name");
      return;
    }
    // open_write refuses a link only as the last step of a path, so the
    // directories on the way are checked here.
    if (download_path_has_link(dir, candidate)) {
      ctx_.log.write(LOG_WARNING, "File Recv: %s: refused a path through a symbolic link", candidate.c_str());
      fail("Error opening output file");
      return;
    }
    // Another download's target is never shared: the two would mix their chunks.
    if (in_progress(candidate)) continue;
    const std::string state_name = candidate + DLSTATE_SUFFIX;
    file.close();
    const bool have_state = state.open_read(state_name, true) == 0;
    const int rc = file.open_write(candidate, FILE_OPEN_EXISTING, true);
    if (rc != 0 && rc != OS_ERR_NOT_FOUND) {
      state.close();
      if (out_of_descriptors(rc)) {
        ctx_.log.write(LOG_ERROR, "File Recv: cannot open %s: %s", candidate.c_str(), os_error_text(rc).c_str());
        fail("Error opening output file");
        return;
      }
      // Something we must not touch (a link, a directory) takes the name;
      // a name the file system refuses (too long) cannot be used at all.
      if (stat_path(candidate).exists) continue;
      fail("Error opening output file");
      return;
    }
    if (rc == 0 && !have_state) continue;  // a finished file of that name
    // A state file without its target describes data that is gone:
    // resuming from it would mark missing chunks as present.
    if (rc != 0) {
      state_on_disk = have_state;
      state.close();
    } else if (!read_state(state, offer)) {
      // Another sender's unfinished download: its data stays as it is.
      state.close();
      file.close();
      continue;
    } else {
      state_on_disk = true;
      state.close();
    }
    target_path = candidate;
    state_path = state_name;
    taken = false;
    break;
  }
  if (taken) {
    file.close();
    fail("File already exists");
    request.mode = 3;
    send_request(false);
    return;
  }
  if (offer && offer->has_size() && !size_allowed(size_of(offer->size_high, offer->size_low))) {
    file.close();
    return;
  }

  bool state_created = false;
  if (!state_on_disk || !file.is_open()) {
    // An empty state file marks the target as unfinished until the first
    // save replaces it with a record.
    binary_file created;
    const int rc = created.open_write(state_path, FILE_CREATE_TRUNC, true);
    if (rc != 0) {
      ctx_.log.write(LOG_ERROR, "File Recv: cannot write state file %s: %s", state_path.c_str(),
                     os_error_text(rc).c_str());
    } else {
      state_created = true;
      has_state = true;
    }
  } else {
    has_state = true;
  }
  if (!file.is_open()) {
    const int rc = file.open_write(target_path, FILE_CREATE_NEW, true);
    if (rc != 0) {
      if (out_of_descriptors(rc))
        ctx_.log.write(LOG_ERROR, "File Recv: cannot open %s: %s", target_path.c_str(), os_error_text(rc).c_str());
      if (state_created) (void)remove_file(state_path);
      has_state = false;
      fail("Error opening output file");
      return;
    }
  }
  target_was_open = true;
}

bool xfer_recv::in_progress(const std::string& path) const {
  // Ended downloads count too until they are destroyed: their destructor
  // still finishes (or removes) the file.
  for (const auto& d : ctx_.downloads)
    if (d.get() != this && d->target_path == path) return true;
  return false;
}

bool xfer_recv::read_state(binary_file& state, const uploadrequest* offer) {
  const int64_t have = file.size();
  const uint64_t data = have > 0 ? uint64_t(have) : 0;
  const uint64_t data_chunks64 = data / DOWNLOAD_CHUNK_SIZE + (data % DOWNLOAD_CHUNK_SIZE ? 1 : 0);
  const uint32_t data_chunks = uint32_t(std::min<uint64_t>(data_chunks64, DOWNLOAD_MAX_CHUNKS));
  dlstate_record rec;
  chunk_map map;
  const dlstate_read_result res = dlstate_read(state, data_chunks, rec, map);
  if (res == DLSTATE_UNUSABLE) return true;  // ignored: the download starts from nothing
  // The sender: its client id where the record has one, else its nick.
  if (!all_zero(rec.sender, sizeof rec.sender)) {
    if (std::memcmp(rec.sender, request.dest_id, sizeof rec.sender) != 0) return false;
  } else if (rec.peer_nick[0] && offer && offer->nick[0] && std::strcmp(rec.peer_nick, offer->nick) != 0) {
    return false;
  }
  // Another size is another file from the same sender: start it over.
  if (offer && offer->has_size() && (offer->size_low != rec.size_low || offer->size_high != rec.size_high))
    return true;
  size_low = rec.size_low;
  size_high = rec.size_high;
  std::memcpy(file_sha, rec.file_sha, sizeof file_sha);
  chunks = std::move(map);
  chunk_count = chunks.size();
  present = chunks.count();
  if (res == DLSTATE_WHOLE) std::memcpy(peer_nick, rec.peer_nick, sizeof peer_nick);
  rewrite_old_state_ = rec.version != DLSTATE_VERSION;
  return true;
}

bool xfer_recv::size_allowed(uint64_t size) {
  const char* name = target_path.empty() ? download_dir_.c_str() : target_path.c_str();
  const std::string announced = format_size(uint32_t(size >> 32), uint32_t(size));
  const int32_t max_mb = ctx_.setting_int("recv_maxsize", 0);
  if (max_mb > 0 && size > (uint64_t(uint32_t(max_mb)) << 20)) {
    ctx_.log.write(LOG_WARNING, "File Recv: %s: refused: %s announced, more than recv_maxsize (%d MB)", name,
                   announced.c_str(), int(max_mb));
    refuse(XFER_RECV_TOO_LARGE);
    return false;
  }
  uint64_t free_bytes = 0;
  if (free_space(download_dir_, free_bytes) != 0) return true;  // nothing to go by
  // Bytes already in the target need no new room; what other downloads
  // still have to write does.
  const int64_t have = file.is_open() ? file.size() : 0;
  const uint64_t have_bytes = have > 0 ? uint64_t(have) : 0;
  uint64_t need = size > have_bytes ? size - have_bytes : 0;
  for (const auto& d : ctx_.downloads) {
    const bool size_known = !(d->size_low == 0xFFFFFFFFu && d->size_high == 0xFFFFFFFFu);
    if (d.get() == this || d->ended() || !size_known || !d->file.is_open()) continue;
    const uint64_t total = size_of(d->size_high, d->size_low);
    const int64_t written = d->file.size();
    if (written >= 0 && uint64_t(written) < total) need += total - uint64_t(written);
  }
  if (need <= free_bytes) return true;
  const std::string free_text = format_size(uint32_t(free_bytes >> 32), uint32_t(free_bytes));
  ctx_.log.write(LOG_WARNING, "File Recv: %s: refused: %s announced, the download folder has %s free", name,
                 announced.c_str(), free_text.c_str());
  refuse(XFER_RECV_TOO_LARGE);
  return false;
}

void xfer_recv::refuse(const char* text) {
  fail(text);
  // Mode 3 ends the sender's upload at once instead of at its time-out.
  std::memcpy(request.xfer_id, last_request_guid, sizeof request.xfer_id);
  request.mode = 3;
  send_request(false);
}

void xfer_recv::build_request() {
  request.clear_chunks();
  bool first = true;
  // Present chunks are passed a page at a time, not one by one.
  for (uint32_t i = chunks.size() ? chunks.next_missing(first_missing) : first_missing;
       i < chunk_count && request.chunk_count() < window; i = chunks.size() ? chunks.next_missing(i + 1) : i + 1) {
    (void)request.add_chunk(i);
    if (first) {
      first_missing = i;
      first = false;
    }
  }
}

void xfer_recv::send_request(bool data_request) {
  if (!ctx_.links) return;
  payload_ref p = request.make();
  if (!p) return;
  msg_header m;
  m.type = MSG_FILE_REQUEST;
  m.length = uint16_t(p->length);
  m.payload = std::move(p);
  (void)ctx_.links->send(m);
  if (data_request) std::memcpy(last_request_guid, m.guid, sizeof last_request_guid);
}

void xfer_recv::save_state() {
  dlstate_record rec;
  rec.size_low = size_low;
  rec.size_high = size_high;
  std::memcpy(rec.file_sha, file_sha, sizeof rec.file_sha);
  std::memcpy(rec.peer_nick, peer_nick, sizeof rec.peer_nick);
  rec.peer_nick[sizeof rec.peer_nick - 1] = 0;
  const std::vector<uint8_t> bytes = dlstate_encode(rec, chunks);
  // Written beside and renamed over the old one: a full disk or a crash
  // leaves the previous record whole, never a cut one.
  const int rc = write_file_atomically(*ctx_.fs, state_path, bytes.data(), bytes.size());
  if (rc != 0)
    ctx_.log.write(LOG_ERROR, "File Recv: cannot write state file %s: %s", state_path.c_str(),
                   os_error_text(rc).c_str());
}

bool xfer_recv::tick() {
  if (ended()) return true;
  if (verifying) {
    // Finished now, the download is removed at the next tick, as one that
    // finished on a reply is: whoever watches it sees the end first.
    if (digest_.step(file, ctx_.clock, ctx_.digest_time)) finish();
    return false;
  }
  const uint32_t now = ctx_.clock.now_seconds();
  if (has_state && header && int32_t(now - next_state_save) > 0) {
    next_state_save = now + XFER_RECV_STATE_SAVE;
    save_state();
  }
  if (outstanding > 0 && int32_t(now - deadline) <= int32_t(XFER_RECV_REPLY_WAIT)) return false;

  if (outstanding > 0)
    window = std::max<int32_t>(XFER_RECV_WINDOW_MIN, window - outstanding);
  else
    window = std::min<int32_t>(XFER_RECV_WINDOW_MAX, window + window / 4);
  outstanding = XFER_RECV_AWAIT_HEADER;

  if (!header || !reply_seen) {
    char text[64];
    std::snprintf(text, sizeof text, "Timed out @ %d%%",
                  chunk_count ? int(uint64_t(present) * 100 / chunk_count) : 0);
    result = text;
    ctx_.log.write(LOG_INFORM, "File Recv: %s: %s", target_path.c_str(), text);
    return true;
  }
  std::memcpy(request.xfer_id, last_request_guid, sizeof request.xfer_id);
  present = chunks.count();
  build_request();
  send_request(true);
  reply_seen = false;
  deadline = now + XFER_RECV_REPLY_WAIT;
  return false;
}

void xfer_recv::on_reply(std::unique_ptr<filesendreply> r, filesendreply_form form) {
  // While the digest runs the file is complete; late replies change nothing.
  if (ended() || verifying || !r) return;
  if (form == FILESENDREPLY_FORM_ERROR) {
    fail(r->error == FILESENDREPLY_ERR_ABORTED ? "Aborted by remote" : "File not found");
    return;
  }
  if (form != FILESENDREPLY_FORM_HEADER && form != FILESENDREPLY_FORM_DATA) return;
  deadline = ctx_.clock.now_seconds();
  reply_seen = true;
  if (form == FILESENDREPLY_FORM_HEADER)
    on_header(std::move(r));
  else
    on_data(*r);
}

void xfer_recv::on_header(std::unique_ptr<filesendreply> r) {
  header = std::move(r);
  const filesendreply& h = *header;
  if (ctx_.setting_int("directxfers", 1) && h.ip != 0 && h.port != 0) direct_connect(ctx_, h.ip, h.port);
  uint32_t count = 0;
  if (!download_chunk_count(h.size_low, h.size_high, count)) {
    ctx_.log.write(LOG_WARNING, "xfer_recv: file size out of range (%u:%u)", h.size_high, h.size_low);
    fail("size out of range");
    return;
  }
  const bool new_size = h.size_low != size_low || h.size_high != size_high || chunks.size() == 0;
  // A size is checked against the room for it once, when it is first seen.
  if (new_size && !size_allowed(size_of(h.size_high, h.size_low))) return;
  outstanding = int32_t(std::min<uint32_t>(h.nchunks, uint32_t(FILEREQ_MAX_CHUNKS)));
  chunk_count = count;
  ctime = h.ctime;
  mtime = h.mtime;
  if (!peer_nick[0] && h.nick[0]) {
    const size_t n = strnlen(h.nick, sizeof peer_nick - 1);
    std::memcpy(peer_nick, h.nick, n);
    peer_nick[n] = 0;
  }
  bool changed = false;
  if (!all_zero(h.sha, sizeof h.sha)) {
    changed = !all_zero(file_sha, sizeof file_sha) && std::memcmp(file_sha, h.sha, sizeof file_sha) != 0;
    // A changed file keeps the new digest, or every later header would
    // count as another change and start the download over again.
    std::memcpy(file_sha, h.sha, sizeof file_sha);
  }
  if (new_size || changed) {
    // Starting over: a digest recorded for the old file no longer applies.
    if (all_zero(h.sha, sizeof h.sha)) std::memset(file_sha, 0, sizeof file_sha);
    size_low = h.size_low;
    size_high = h.size_high;
    present = 0;
    first_missing = 0;
    // No memory is taken here: pages come with the chunks that arrive.
    chunks.reset(chunk_count);
  }
}

void xfer_recv::on_data(const filesendreply& r) {
  if (!header) {
    fail("data with no header");
    ctx_.log.write(LOG_WARNING, "xfer_recv: got %s", "data with no header");
    return;
  }
  const uint32_t c = uint32_t(r.chunk);
  if (c >= chunk_count) {
    fail("idx out of range");
    ctx_.log.write(LOG_WARNING, "xfer_recv: idx out of range (%d, top is %d)", r.chunk, int(chunk_count));
    return;
  }
  const uint64_t offset = uint64_t(c) * DOWNLOAD_CHUNK_SIZE;
  if (write_pos != offset) {
    int err = 0;
    if (file.seek(int64_t(offset), SEEK_SET, &err) < 0) {
      fail("error seeking");
      ctx_.log.write(LOG_ERROR, "File Recv: %s: error seeking: %s", target_path.c_str(), os_error_text(err).c_str());
      return;
    }
    write_pos = offset;
  }
  const uint64_t size = (uint64_t(size_high) << 32) | size_low;
  const uint64_t expected = c + 1 < chunk_count ? DOWNLOAD_CHUNK_SIZE : size - offset;
  // A short chunk is written but not counted: marking it present would
  // leave a hole in the file that nothing fetches again.
  const bool short_chunk = uint64_t(r.data_len) < expected;
  if (short_chunk)
    ctx_.log.write(LOG_WARNING, "xfer_recv: chunk %d, got size of %d and should have been %d (was valid=%d)",
                   r.chunk, r.data_len, int(expected), int(chunks.byte_bit(c)));
  if (r.data_len > 0) {
    const int rc = file.write(r.data, size_t(r.data_len));
    if (rc != 0) {
      // A full disk ends the download; its state keeps what was written.
      fail("error writing");
      ctx_.log.write(LOG_ERROR, "File Recv: %s: error writing: %s", target_path.c_str(), os_error_text(rc).c_str());
      write_pos = ~uint64_t(0);
      return;
    }
  }
  write_pos += uint64_t(r.data_len);
  stream_chunk(c, r, uint64_t(r.data_len) == expected);
  if (short_chunk) return;
  if (chunks.set(c)) present++;
  outstanding--;
  if (present >= chunk_count) {
    present = chunks.count();
    if (present >= chunk_count) complete();
  }
}

void xfer_recv::stream_chunk(uint32_t c, const filesendreply& r, bool exact_size) {
  if (c == 0 && present == 0 && header->size_high == 0 && ctx_.digest_time.time_only) {
    sha1_init(stream_);
    streaming_ = true;
    stream_next_ = 0;
  }
  if (!streaming_) return;
  if (c != stream_next_ || !exact_size) {
    streaming_ = false;
    return;
  }
  sha1_update(stream_, r.data, size_t(r.data_len));
  stream_next_++;
}

void xfer_recv::complete() {
  // A resumed download is checked against the digest its first run was
  // given: the pushing node announces one only when chunk 0 is asked for,
  // and a file whose content changed meanwhile must not arrive as whole.
  const uint8_t* expected = !all_zero(header->sha, sizeof header->sha) ? header->sha
                            : !all_zero(file_sha, sizeof file_sha)    ? file_sha
                                                                      : nullptr;
  if (expected && header->size_high == 0) {
    std::memcpy(expected_sha_, expected, sizeof expected_sha_);
    verifying = true;
    if (streaming_ && stream_next_ == chunk_count) {
      streaming_ = false;
      digest_.adopt(stream_, header->size_low);
      finish();
      return;
    }
    digest_.start(header->size_low);
    // A small file is done in this first slice; a large one goes on a
    // slice per transfer step, and the completion request waits for it.
    if (!digest_.step(file, ctx_.clock, ctx_.digest_time)) return;
  }
  finish();
}

void xfer_recv::finish() {
  if (verifying) {
    verifying = false;
    write_pos = ~uint64_t(0);  // the digest moved the file position
    if (digest_.hashed() < header->size_low || std::memcmp(digest_.value(), expected_sha_, 20) != 0) {
      fail("SHA mismatch");
      // The data is kept, but a damaged file must never arrive silently.
      ctx_.log.write(LOG_WARNING, "File Recv: %s: %s", target_path.c_str(), result->c_str());
    }
  }
  std::memcpy(request.xfer_id, last_request_guid, sizeof request.xfer_id);
  finished = true;
  request.mode = FILEREQ_MODE_COMPLETED;
  send_request(false);
}

xfer_recv::~xfer_recv() {
  int64_t size_now = -1;
  const bool bad = finished && result && *result == "SHA mismatch";
  if (file.is_open()) {
    if (finished) {
      const int rc = file.truncate(int64_t(size_of(size_high, size_low)));
      if (rc != 0)
        ctx_.log.write(LOG_ERROR, "File Recv: %s: cannot set the size: %s", target_path.c_str(),
                       os_error_text(rc).c_str());
      if (ctime) (void)file.set_ctime(ctime);
      if (mtime) (void)file.set_mtime(mtime);
    }
    size_now = file.size();
    (void)file.close();
  }
  const bool nothing_arrived = !finished && target_was_open && size_now == 0;
  // A target removed while open (its folder deleted, say) took the data
  // with it; Windows lets it go only at the close above, so look now. A
  // state for it would describe chunks that are gone.
  const bool gone = target_was_open && !nothing_arrived && !stat_path(target_path).exists;
  if (gone)
    ctx_.log.write(LOG_ERROR,
                   "File Recv: %s: the file was removed while it was being written; %u of %u chunks are lost",
                   target_path.c_str(), chunks.count(), chunk_count);
  else if (finished && !result)
    ctx_.log.write(LOG_CONSOLE, "Successfully downloaded file\"%s\" from %s", target_path.c_str(), peer_nick);
  if (has_state) {
    if (finished || nothing_arrived || gone)
      (void)remove_file(state_path);
    else if (header)
      save_state();
  }
  if (bad && !gone) {
    const std::string kept = target_path + XFER_RECV_BAD_SUFFIX;
    const int rc = rename_file(target_path, kept);
    if (rc == 0)
      ctx_.log.write(LOG_WARNING, "File Recv: %s: kept as %s", target_path.c_str(), kept.c_str());
    else
      ctx_.log.write(LOG_ERROR, "File Recv: %s: cannot rename to %s: %s", target_path.c_str(), kept.c_str(),
                     os_error_text(rc).c_str());
  }
  if (nothing_arrived) {
    // Nothing arrived: leave no trace of the attempt.
    (void)remove_file(target_path);
    download_remove_made_dirs(target_path, made_dirs_top);
  }
}
