// File reply payloads: parse, and every usable form encodes to a payload
// that parses to the same reply.
#include <cstring>
#include <memory>

#include "files/file_reply.h"
#include "fuzz/fuzz_util.h"

// Parses the input, encodes the result and parses that into a second object, then compares the
// fields the form uses. Both objects are static, so a field that parse left unset would still hold
// a value from an earlier input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::quiet_log q;
  static auto r = std::make_unique<filesendreply>();
  static auto again = std::make_unique<filesendreply>();
  const filesendreply_form form = r->parse(q.log, data, size);
  if (form == FILESENDREPLY_FORM_BAD) return 0;
  if (form == FILESENDREPLY_FORM_ERROR) {
    // The payload's length is itself the error code: 3 bytes must parse to error 3.
    FUZZ_CHECK(r->error == int(size));
    if (size == 0) return 0;  // code 0 has no encoding: senders never make it
  }
  static uint8_t buf[FILESENDREPLY_MAX_LEN];
  const size_t n = r->encode(buf, sizeof buf, q.log);
  // Zero fails here because the empty error reply has already returned.
  FUZZ_CHECK(n == r->encoded_size() && n > 0);
  FUZZ_CHECK(again->parse(q.log, buf, n) == form);
  FUZZ_CHECK(again->error == r->error && again->chunk == r->chunk);
  if (form == FILESENDREPLY_FORM_HEADER) {
    FUZZ_CHECK(again->size_low == r->size_low && again->size_high == r->size_high);
    FUZZ_CHECK(again->ctime == r->ctime && again->mtime == r->mtime && again->nchunks == r->nchunks);
    FUZZ_CHECK(again->ip == r->ip && again->port == r->port);
    FUZZ_CHECK(std::memcmp(again->sha, r->sha, 20) == 0 && std::strcmp(again->nick, r->nick) == 0);
  } else if (form == FILESENDREPLY_FORM_DATA) {
    FUZZ_CHECK(again->data_len == r->data_len);
    // The lengths were found equal just above, so one count serves both buffers.
    FUZZ_CHECK(std::memcmp(again->data, r->data, size_t(r->data_len)) == 0);
  }
  return 0;
}
