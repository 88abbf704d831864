#include "files/xfer_recv.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/hex.h"
#include "common/log.h"
#include "crypto/sha1.h"
#include "files/download_state.h"
#include "files/download_target.h"
#include "msg/msg_context.h"
#include "net/admission.h"
#include "net/connection.h"
#include "net/listen.h"
#include "platform/file_system.h"
#include "platform/os_error.h"

namespace {

constexpr size_t kKeyMinLen = 34;     // 32 hex digits, ':' and at least one digit
constexpr size_t kKeyIdOffset = 33;
constexpr size_t kShaReadBlock = 8192;
constexpr int kMaxNameNumber = 255;   // base.255.ext is the last candidate

bool all_zero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (p[i]) return false;
  return true;
}

// The address a request offers for a direct link, or false for none.
bool direct_offer(msg_context& ctx, uint32_t& ip, uint16_t& port) {
  if (!ctx.prof.route || !ctx.listener || !ctx.listener->listening()) return false;
  if (!ctx.links || ctx.links->link_count() == 0 || !ctx.setting_int("directxfers", 1)) return false;
  uint32_t addr = 0;
  switch (ctx.prof.forceip_mode) {
    case 0: {
      const connection* c = ctx.links->link(0)->conn();
      addr = c ? c->local_address() : 0;
      break;
    }
    case 1:
    case 2:
      addr = ctx.external_address;
      break;
    default:
      return false;
  }
  if (addr == 0 || addr == IPV4_NONE || ctx.listen_port == 0) return false;
  ip = addr;
  port = ctx.listen_port;
  return true;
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

std::unique_ptr<xfer_recv> xfer_recv::create(msg_context& ctx, const std::string& key, const std::string& path,
                                             const std::string& download_dir) {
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

  x->open_target(key, path, download_dir);
  if (x->result) return x;

  const uint32_t now = ctx.clock.now_seconds();
  x->size_low = x->size_high = 0xFFFFFFFFu;
  x->ctime = x->mtime = 0;
  std::memset(x->file_sha, 0, sizeof x->file_sha);
  x->next_state_save = now + XFER_RECV_STATE_SAVE;
  x->resume();
  if (x->chunk_count == 0) x->chunk_count = 64;

  x->build_request();
  x->send_request(true);
  // Only the first request offers a direct link.
  x->request.ip = 0;
  x->request.port = 0;
  x->deadline = now + XFER_RECV_REPLY_WAIT;
  return x;
}

void xfer_recv::open_target(const std::string& key, const std::string& path, const std::string& download_dir) {
  // The key is checked first, so a bad one creates nothing.
  if (key.size() < kKeyMinLen || hex_decode_id(key.c_str(), request.dest_id) != 0) {
    fail("Malformed address");
    return;
  }
  request.file_id = int32_t(uint32_t(std::strtoll(key.c_str() + kKeyIdOffset, nullptr, 10)));

  std::string dir = download_dir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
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
    const std::string state = candidate + DLSTATE_SUFFIX;
    state_file.close();
    file.close();
    const bool have_state = state_file.open_write(state, FILE_OPEN_EXISTING, true) == 0;
    const int rc = file.open_write(candidate, FILE_OPEN_EXISTING, true);
    if (rc != 0 && rc != ENOENT) {
      // Something we must not touch (a link, a directory) takes the name;
      // a name the file system refuses (too long) cannot be used at all.
      if (stat_path(candidate).exists) continue;
      fail("Error opening output file");
      return;
    }
    if (rc == 0 && !have_state) continue;   // a finished file of that name
    // A state file without its target describes data that is gone:
    // resuming from it would mark missing chunks as present.
    if (rc != 0) state_file.close();
    target_path = candidate;
    state_path = state;
    taken = false;
    break;
  }
  if (taken) {
    state_file.close();
    file.close();
    fail("File already exists");
    request.mode = 3;
    send_request(false);
    return;
  }

  bool state_created = false;
  if (!state_file.is_open()) {
    const int rc = state_file.open_write(state_path, FILE_CREATE_TRUNC, true);
    if (rc != 0)
      ctx_.log.write(LOG_ERROR, "File Recv: cannot write state file %s: %s", state_path.c_str(),
                     os_error_text(rc).c_str());
    else
      state_created = true;
  }
  if (!file.is_open()) {
    if (file.open_write(target_path, FILE_CREATE_NEW, true) != 0) {
      if (state_created) {
        state_file.close();
        (void)remove_file(state_path);
      }
      fail("Error opening output file");
      return;
    }
  }
  target_was_open = true;
}

void xfer_recv::resume() {
  if (!state_file.is_open() || state_file.seek(0) != 0) return;
  uint8_t fixed[DLSTATE_FIXED_LEN];
  dlstate_fixed f;
  if (state_file.read(fixed, sizeof fixed) != int64_t(sizeof fixed) || !dlstate_decode_fixed(fixed, sizeof fixed, f))
    return;
  uint32_t chunks = 0;
  if (!download_chunk_count(f.size_low, f.size_high, chunks) || !new_bitmap(chunks)) return;
  size_low = f.size_low;
  size_high = f.size_high;
  std::memcpy(file_sha, f.file_sha, sizeof file_sha);
  chunk_count = chunks;
  if (state_file.read(bitmap.get(), bitmap_len) == int64_t(bitmap_len)) {
    // Bits past the last chunk would count as chunks present.
    if (chunk_count % 8) bitmap[bitmap_len - 1] &= uint8_t((1u << (chunk_count % 8)) - 1);
    present = count_bits();
  } else {
    // A short bitmap is no record of what arrived: fetch everything.
    std::memset(bitmap.get(), 0, bitmap_len);
    return;
  }
  uint8_t nick[DLSTATE_NICK_LEN];
  if (state_file.read(nick, sizeof nick) == int64_t(sizeof nick)) {
    size_t n = 0;
    while (n < sizeof nick && nick[n]) n++;
    std::memcpy(peer_nick, nick, n);
    peer_nick[n] = 0;
  }
}

bool xfer_recv::new_bitmap(uint32_t chunks) {
  const size_t len = download_bitmap_len(chunks);
  uint8_t* p = new (std::nothrow) uint8_t[len]();
  if (!p) return false;
  bitmap.reset(p);
  bitmap_len = len;
  return true;
}

uint32_t xfer_recv::count_bits() const {
  if (!bitmap) return 0;
  uint32_t n = 0;
  const size_t whole = std::min<size_t>(chunk_count / 8, bitmap_len);
  for (size_t i = 0; i < whole; i++) n += uint32_t(__builtin_popcount(bitmap[i]));
  for (uint32_t c = uint32_t(whole * 8); c < chunk_count && c / 8 < bitmap_len; c++) n += bit(c) ? 1 : 0;
  return n;
}

void xfer_recv::build_request() {
  request.clear_chunks();
  bool first = true;
  for (uint32_t i = first_missing; i < chunk_count && request.chunk_count() < window; i++) {
    if (bit(i)) continue;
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
  dlstate_fixed f;
  f.size_low = size_low;
  f.size_high = size_high;
  std::memcpy(f.file_sha, file_sha, sizeof f.file_sha);
  const std::vector<uint8_t> rec = dlstate_encode(f, bitmap.get(), bitmap_len, peer_nick);
  // Replaced in one step rather than rewritten in place, so a full disk or
  // a crash mid-save leaves the previous record whole for a resume.
  const int rc = write_file_atomically(*ctx_.fs, state_path, rec.data(), rec.size());
  if (rc != 0)
    ctx_.log.write(LOG_ERROR, "File Recv: cannot write state file %s: %s", state_path.c_str(),
                   os_error_text(rc).c_str());
}

bool xfer_recv::tick() {
  if (ended()) return true;
  const uint32_t now = ctx_.clock.now_seconds();
  if (state_file.is_open() && header && int32_t(now - next_state_save) > 0) {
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
  present = count_bits();
  build_request();
  send_request(true);
  reply_seen = false;
  deadline = now + XFER_RECV_REPLY_WAIT;
  return false;
}

void xfer_recv::on_reply(std::unique_ptr<filesendreply> r, filesendreply_form form) {
  if (ended() || !r) return;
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
  uint32_t chunks = 0;
  if (!download_chunk_count(h.size_low, h.size_high, chunks)) {
    ctx_.log.write(LOG_WARNING, "xfer_recv: file size out of range (%u:%u)", h.size_high, h.size_low);
    fail("size out of range");
    return;
  }
  outstanding = int32_t(std::min<uint32_t>(h.nchunks, uint32_t(FILEREQ_MAX_CHUNKS)));
  chunk_count = chunks;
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
  if (h.size_low != size_low || h.size_high != size_high || changed || !bitmap) {
    // Starting over: a digest recorded for the old file no longer applies.
    if (all_zero(h.sha, sizeof h.sha)) std::memset(file_sha, 0, sizeof file_sha);
    size_low = h.size_low;
    size_high = h.size_high;
    present = 0;
    first_missing = 0;
    if (!new_bitmap(chunk_count)) {
      bitmap.reset();
      bitmap_len = 0;
      fail("size out of range");
    }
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
    if (file.seek(int64_t(offset)) < 0) {
      fail("error seeking");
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
                   r.chunk, r.data_len, int(expected), bitmap ? bitmap[c / 8] & (1 << (c % 8)) : 0);
  if (r.data_len > 0 && file.write(r.data, size_t(r.data_len)) != 0) {
    fail("error writing");
    write_pos = ~uint64_t(0);
    return;
  }
  write_pos += uint64_t(r.data_len);
  if (short_chunk) return;
  if (!bit(c)) {
    bitmap[c / 8] = uint8_t(bitmap[c / 8] | (1u << (c % 8)));
    present++;
  }
  outstanding--;
  if (present >= chunk_count) {
    present = count_bits();
    if (present >= chunk_count) complete();
  }
}

void xfer_recv::complete() {
  // A resumed download is checked against the digest its first run was
  // given: the pushing node announces one only when chunk 0 is asked for,
  // and a file whose content changed meanwhile must not arrive as whole.
  const uint8_t* expected = !all_zero(header->sha, sizeof header->sha) ? header->sha
                            : !all_zero(file_sha, sizeof file_sha)    ? file_sha
                                                                      : nullptr;
  if (expected && header->size_high == 0) {
    sha1_ctx sc;
    sha1_init(sc);
    uint64_t done = 0;
    if (file.seek(0) == 0) {
      auto buf = std::make_unique<uint8_t[]>(kShaReadBlock);
      while (done < header->size_low) {
        const size_t want = size_t(std::min<uint64_t>(kShaReadBlock, header->size_low - done));
        const int64_t got = file.read(buf.get(), want);
        if (got <= 0) break;
        sha1_update(sc, buf.get(), size_t(got));
        done += uint64_t(got);
      }
    }
    write_pos = done;
    uint8_t digest[20];
    sha1_final(sc, digest);
    if (done < header->size_low || std::memcmp(digest, expected, sizeof digest) != 0) {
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
  if (file.is_open()) {
    if (finished) {
      const uint64_t size = (uint64_t(size_high) << 32) | size_low;
      const int rc = file.truncate(int64_t(size));
      if (rc != 0)
        ctx_.log.write(LOG_ERROR, "File Recv: %s: cannot set the size: %s", target_path.c_str(),
                       os_error_text(rc).c_str());
      if (ctime) (void)file.set_ctime(ctime);
      if (mtime) (void)file.set_mtime(mtime);
      if (!result)
        ctx_.log.write(LOG_CONSOLE, "Successfully downloaded file\"%s\" from %s", target_path.c_str(), peer_nick);
    }
    size_now = file.size();
    (void)file.close();
  }
  const bool had_state = state_file.is_open();
  if (had_state) {
    if (header && !finished) save_state();
    (void)state_file.close();
  }
  bitmap.reset();
  if (finished && had_state) (void)remove_file(state_path);
  if (!finished && target_was_open && size_now == 0) {
    // Nothing arrived: leave no trace of the attempt.
    (void)remove_file(state_path);
    (void)remove_file(target_path);
    download_remove_made_dirs(target_path, made_dirs_top);
  }
}
