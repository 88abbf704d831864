#include "files/file_request.h"

#include <cstring>

#include "common/bytes.h"
#include "net/address_policy.h"

void xfer_copy_nick(char* out, size_t size, const char* nick) {
  if (!nick || !nick[0] || nick[0] == '.' || size == 0) return;
  const size_t n = strnlen(nick, size - 1);
  std::memset(out, 0, size);
  std::memcpy(out, nick, n);
}

void filerequest::clear() { *this = filerequest(); }

void filerequest::clear_chunks() {
  nchunks_ = 0;
  has_chunk0 = false;
}

bool filerequest::add_chunk(uint32_t n) {
  if (nchunks_ >= FILEREQ_MAX_CHUNKS) return false;
  chunks_[nchunks_++] = n;
  if (n == 0) has_chunk0 = true;
  return true;
}

void filerequest::set_nick(const char* n) { xfer_copy_nick(nick, sizeof nick, n); }

// A run ends where the next number does not directly follow the previous
// one; compared in 64 bits so 0xFFFFFFFF is never followed by 0.
static bool follows(uint32_t prev, uint32_t next) { return uint64_t(next) == uint64_t(prev) + 1; }

int filerequest::run_count() const {
  int runs = 0;
  for (int i = 0; i < nchunks_; i++)
    if (i == 0 || !follows(chunks_[i - 1], chunks_[i])) runs++;
  return runs;
}

filerequest_run filerequest::run(int index) const {
  filerequest_run r;
  int runs = -1;
  for (int i = 0; i < nchunks_; i++) {
    if (i == 0 || !follows(chunks_[i - 1], chunks_[i])) {
      if (++runs > index) break;
      r.first = chunks_[i];
      r.more = 0;
    } else if (runs == index) {
      r.more++;  // at most 63: a request holds 64 numbers
    }
  }
  return r;
}

size_t filerequest::encoded_size() const {
  if (mode == FILEREQ_MODE_ABORT) return FILEREQ_ABORT_LEN;
  if (mode != FILEREQ_MODE_DATA) return FILEREQ_SHORT_LEN;
  return FILEREQ_DATA_LEN + FILEREQ_RUN_LEN * size_t(run_count());
}

size_t filerequest::encode(uint8_t* out, size_t cap) const {
  const size_t need = encoded_size();
  if (!out || cap < need) return 0;
  byte_writer w(out, cap);
  w.bytes(dest_id, 16);
  w.bytes(xfer_id, 16);
  if (mode == FILEREQ_MODE_ABORT) return w.size();
  if (mode != FILEREQ_MODE_DATA) {
    // One byte on the wire: keep a wide or negative mode an end rather
    // than letting it wrap into 0 (a data request) or 1.
    w.u8(mode >= 2 && mode <= 255 ? uint8_t(mode) : uint8_t(255));
    w.le32(uint32_t(file_id));
    return w.size();
  }
  w.le32(uint32_t(file_id));
  w.bytes(name_sha, 20);
  w.bytes(nick, FILEREQ_NICK_WIRE);
  uint8_t addr[4];
  put_be32(addr, ipv4_to_host(ip));
  w.bytes(addr, 4);
  w.le16(port);
  for (int i = 0; i < nchunks_;) {
    int j = i + 1;
    while (j < nchunks_ && follows(chunks_[j - 1], chunks_[j])) j++;
    w.le32(chunks_[i]);
    w.u8(uint8_t(j - i - 1));
    i = j;
  }
  return w.ok() ? w.size() : 0;
}

payload_ref filerequest::make() const {
  const size_t n = encoded_size();
  payload_ref p = payload_ref::create(int(n));
  if (!p) return p;
  if (encode(p->data, n) != n) return payload_ref();
  return p;
}

bool filerequest::parse(const uint8_t* data, size_t len) {
  clear();
  if (!data || len < FILEREQ_ABORT_LEN) return false;
  std::memcpy(dest_id, data, 16);
  std::memcpy(xfer_id, data + 16, 16);
  if (len == FILEREQ_ABORT_LEN) {
    mode = FILEREQ_MODE_ABORT;
    return true;
  }
  if (len < FILEREQ_DATA_LEN) {
    mode = data[32] < 2 ? int(FILEREQ_MODE_COMPLETED) : int(data[32]);
    // 33 to 36 bytes hold a mode but not the whole id: it stays absent
    // rather than being read from past the payload.
    if (len >= FILEREQ_SHORT_LEN) file_id = int32_t(get_le32(data + 33));
    return true;
  }
  mode = FILEREQ_MODE_DATA;
  file_id = int32_t(get_le32(data + 32));
  std::memcpy(name_sha, data + 36, 20);
  std::memcpy(nick, data + 56, FILEREQ_NICK_WIRE);
  nick[FILEREQ_NICK_WIRE] = 0;
  ip = ipv4_to_net(get_be32(data + 87));
  port = get_le16(data + 91);
  size_t pos = FILEREQ_DATA_LEN;
  while (len - pos > 4 && nchunks_ < FILEREQ_MAX_CHUNKS) {
    const uint32_t first = get_le32(data + pos);
    const uint32_t more = data[pos + 4];
    pos += FILEREQ_RUN_LEN;
    // Wraps like the 32-bit chunk numbers on the wire; numbers past the end
    // of the file are dropped by the sender anyway.
    for (uint32_t k = 0; k <= more && nchunks_ < FILEREQ_MAX_CHUNKS; k++) add_chunk(first + k);
  }
  return true;
}
