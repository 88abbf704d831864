/*
 * Converts a reply to a file request between its fields and payload bytes. There are three forms:
 * a non-zero error is tested first and goes out as a run of zero bytes, otherwise chunk tells a
 * header from a piece of file data. encoded_size fixes the length, encode fills a buffer, and make
 * joins the two into a new payload; parse goes the other way and tells the form from length and
 * chunk. The make_data_payload pair builds data replies without filling an object.
 */
#include "files/file_reply.h"

#include <cstring>

#include "common/bytes.h"
#include "common/log.h"
#include "files/file_request.h"
#include "net/address_policy.h"

void filesendreply::clear() {
  chunk = FILESENDREPLY_HEADER;
  error = 0;
  std::memset(sha, 0, sizeof sha);
  size_low = size_high = ctime = mtime = nchunks = 0;
  ip = 0;
  port = 0;
  std::memset(nick, 0, sizeof nick);
  // data[] is left alone: only the first data_len bytes are ever read.
  data_len = 0;
}

void filesendreply::set_nick(const char* n) { xfer_copy_nick(nick, sizeof nick, n); }

// A refused length leaves the earlier data and data_len as they were.
bool filesendreply::set_data(C_Log& log, const uint8_t* src, int len) {
  if (len < 0 || len > FILESENDREPLY_CHUNK_SIZE) {
    log.write(LOG_WARNING, "filesendreply::set_data() data length out of range, %d", len);
    return false;
  }
  if (len > 0) std::memcpy(data, src, size_t(len));
  data_len = len;
  return true;
}

// The code travels as the payload's length: 2 becomes two zero bytes. A negative code is raised to
// 1, since a length cannot carry it.
static int clamped_error(int error) {
  if (error < 1) return 1;
  return error > FILESENDREPLY_ERROR_MAX ? FILESENDREPLY_ERROR_MAX : error;
}

size_t filesendreply::encoded_size() const {
  if (error != 0) return size_t(clamped_error(error));
  if (chunk == FILESENDREPLY_HEADER) return FILESENDREPLY_HEADER_LEN;
  if (data_len < 0 || data_len > FILESENDREPLY_CHUNK_SIZE) return 0;
  return FILESENDREPLY_DATA_OFFSET + size_t(data_len);
}

size_t filesendreply::encode(uint8_t* out, size_t cap, C_Log& log) const {
  if (error == 0 && chunk != FILESENDREPLY_HEADER && (data_len < 0 || data_len > FILESENDREPLY_CHUNK_SIZE)) {
    log.write(LOG_WARNING, "filesendreply::make() data length = %d", data_len);
    return 0;
  }
  const size_t need = encoded_size();
  if (!out || cap < need) return 0;
  byte_writer w(out, cap);
  if (error != 0) {
    w.zeros(need);
    return w.size();
  }
  w.le32(uint32_t(chunk));
  if (chunk != FILESENDREPLY_HEADER) {
    w.bytes(data, size_t(data_len));
    return w.size();
  }
  w.le32(size_low);
  w.le32(size_high);
  w.le32(ctime);
  w.le32(mtime);
  w.le32(nchunks);
  w.bytes(sha, 20);
  uint8_t addr[4];
  // The address is written big-endian, first octet first, unlike the little-endian numbers around
  // it.
  put_be32(addr, ipv4_to_host(ip));
  w.bytes(addr, 4);
  w.le16(port);
  w.bytes(nick, FILESENDREPLY_NICK_WIRE);
  return w.ok() ? w.size() : 0;
}

payload_ref filesendreply::make(C_Log& log) const {
  uint8_t scratch[1];
  const size_t n = encoded_size();
  // n is 0 only for a bad data length, and encode returns at its own check of that before it
  // touches scratch.
  if (n == 0) {
    (void)encode(scratch, 0, log);  // logs the refused length
    return payload_ref();
  }
  payload_ref p = payload_ref::create(int(n));
  if (!p) return p;
  if (encode(p->data, n, log) != n) return payload_ref();
  return p;
}

payload_ref filesendreply::make_data_payload(int32_t chunk, int len) {
  // A chunk number equal to FILESENDREPLY_HEADER would be parsed as a header by the receiver.
  if (chunk == FILESENDREPLY_HEADER || len < 0 || len > FILESENDREPLY_CHUNK_SIZE) return payload_ref();
  payload_ref p = payload_ref::create(int(FILESENDREPLY_DATA_OFFSET) + len);
  if (!p) return p;
  put_le32(p->data, uint32_t(chunk));
  // Zeroed so a caller that fills less never sends stale heap bytes.
  std::memset(p->data + FILESENDREPLY_DATA_OFFSET, 0, size_t(len));
  return p;
}

payload_ref filesendreply::make_data_payload(int32_t chunk, const uint8_t* src, int len) {
  if (chunk == FILESENDREPLY_HEADER || len < 0 || len > FILESENDREPLY_CHUNK_SIZE) return payload_ref();
  payload_ref p = payload_ref::create(int(FILESENDREPLY_DATA_OFFSET) + len);
  if (!p) return p;
  put_le32(p->data, uint32_t(chunk));
  if (len > 0) std::memcpy(p->data + FILESENDREPLY_DATA_OFFSET, src, size_t(len));
  return p;
}

filesendreply_form filesendreply::parse(C_Log& log, const uint8_t* in, size_t len) {
  clear();
  if (!in || len < FILESENDREPLY_DATA_OFFSET) {
    // Too short for a chunk number, so the length itself is the error code. A null or empty
    // payload gives error 0, so callers must go by the returned form.
    error = in ? int(len) : 0;
    return FILESENDREPLY_FORM_ERROR;
  }
  chunk = int32_t(get_le32(in));
  if (chunk != FILESENDREPLY_HEADER) {
    const size_t n = len - FILESENDREPLY_DATA_OFFSET;
    if (n > size_t(FILESENDREPLY_CHUNK_SIZE)) {
      log.write(LOG_WARNING, "filesendreply: data length out of range, %d", int(n));
      return FILESENDREPLY_FORM_BAD;
    }
    std::memcpy(data, in + FILESENDREPLY_DATA_OFFSET, n);
    data_len = int(n);
    return FILESENDREPLY_FORM_DATA;
  }
  // The reads below run up to byte 49 without further checks, which this minimum has to cover.
  if (len < FILESENDREPLY_HEADER_MIN) {
    log.write(LOG_WARNING, "filesendreply: got packet that is a header, with length of %d",
              int(len - FILESENDREPLY_DATA_OFFSET));
    return FILESENDREPLY_FORM_BAD;
  }
  size_low = get_le32(in + 4);
  size_high = get_le32(in + 8);
  ctime = get_le32(in + 12);
  mtime = get_le32(in + 16);
  nchunks = get_le32(in + 20);
  std::memcpy(sha, in + 24, 20);
  ip = ipv4_to_net(get_be32(in + 44));
  port = get_le16(in + 48);
  // A header may end before the nick, which then stays empty from clear().
  if (len >= FILESENDREPLY_HEADER_LEN) {
    std::memcpy(nick, in + 50, FILESENDREPLY_NICK_WIRE);
    nick[FILESENDREPLY_NICK_WIRE] = 0;
  }
  return FILESENDREPLY_FORM_HEADER;
}
