/*
 * Converts an upload request between its struct and its wire bytes. parse checks the length once
 * and then reads at fixed offsets, while make writes the same fields in sequence, so the order of
 * its writes alone places each one. A layout change must be made in both.
 */
#include "files/upload_request.h"

#include <cstring>

#include "common/bytes.h"
#include "common/log.h"

namespace {

constexpr size_t kTargetOffset = 24;
constexpr size_t kNickOffset = 60;

// Copies an unterminated zero-padded field into a terminated text.
void copy_field(char* out, const uint8_t* in, size_t width) {
  size_t n = 0;
  while (n < width && in[n]) n++;
  std::memcpy(out, in, n);
  // With no zero in the field n equals width, so out must hold width + 1 bytes.
  out[n] = 0;
}

size_t text_len(const char* s, size_t max) {
  size_t n = 0;
  while (n < max && s[n]) n++;
  return n;
}

}  // namespace

uploadrequest uploadrequest::parse(C_Log& log, const uint8_t* data, size_t len) {
  uploadrequest r;
  if (!data || len < UPLOADREQUEST_MIN || len > UPLOADREQUEST_MAX) {
    log.write(LOG_WARNING, "uploadrequest: length out of range (%d)", int(len));
    return r;
  }
  std::memcpy(r.source_id, data, 16);
  r.size_low = get_le32(data + 16);
  r.size_high = get_le32(data + 20);
  copy_field(r.target, data + kTargetOffset, UPLOADREQUEST_TARGET_MAX);
  r.file_id = int32_t(get_le32(data + 56));
  copy_field(r.nick, data + kNickOffset, UPLOADREQUEST_NICK_MAX);
  const uint8_t* p = data + UPLOADREQUEST_FIXED;
  const size_t plen = len - UPLOADREQUEST_FIXED;
  // A payload whose byte 91 is zero gives a path that is present but empty, which make refuses to
  // encode.
  const void* z = std::memchr(p, 0, plen);
  const size_t n = z ? size_t(static_cast<const uint8_t*>(z) - p) : plen;
  r.path.emplace(reinterpret_cast<const char*>(p), n);
  return r;
}

payload_ref uploadrequest::make() const {
  if (!path || path->empty() || path->size() > UPLOADREQUEST_MAX - UPLOADREQUEST_FIXED) return {};
  const size_t len = UPLOADREQUEST_FIXED + path->size();
  payload_ref p = payload_ref::create(int(len));
  if (!p) return p;
  byte_writer w(p->data, len);
  w.bytes(source_id, 16);
  w.le32(size_low);
  w.le32(size_high);
  // The padding keeps later fields in place: a 5-character target is followed by 27 zeros, a
  // 32-character one by none.
  const size_t tn = text_len(target, UPLOADREQUEST_TARGET_MAX);
  w.bytes(target, tn);
  w.zeros(UPLOADREQUEST_TARGET_MAX - tn);
  w.le32(uint32_t(file_id));
  const size_t nn = text_len(nick, UPLOADREQUEST_NICK_MAX);
  w.bytes(nick, nn);
  w.zeros(UPLOADREQUEST_NICK_MAX - nn);
  w.bytes(path->data(), path->size());
  return p;
}
