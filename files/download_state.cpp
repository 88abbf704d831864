#include "files/download_state.h"

#include <cstring>

#include "common/bytes.h"

bool download_chunk_count(uint32_t size_low, uint32_t size_high, uint32_t& out) {
  const uint64_t size = (uint64_t(size_high) << 32) | size_low;
  const uint64_t n = size / DOWNLOAD_CHUNK_SIZE + (size % DOWNLOAD_CHUNK_SIZE ? 1 : 0);
  if (n > DOWNLOAD_MAX_CHUNKS) return false;
  out = n == 0 ? 1u : uint32_t(n);
  return true;
}

bool dlstate_decode_fixed(const uint8_t* data, size_t len, dlstate_fixed& out) {
  byte_reader r(data, len);
  uint32_t magic = 0, version = 0;
  if (!r.le32(magic) || magic != DLSTATE_MAGIC) return false;
  if (!r.le32(version) || version != DLSTATE_VERSION) return false;
  dlstate_fixed f;
  if (!r.le32(f.size_low) || !r.le32(f.size_high) || !r.bytes(f.file_sha, sizeof f.file_sha)) return false;
  out = f;
  return true;
}

std::vector<uint8_t> dlstate_encode(const dlstate_fixed& f, const uint8_t* bitmap, size_t bitmap_len,
                                    const char* nick) {
  if (!bitmap) bitmap_len = 0;
  std::vector<uint8_t> out(DLSTATE_FIXED_LEN + bitmap_len + DLSTATE_NICK_LEN);
  byte_writer w(out.data(), out.size());
  w.le32(DLSTATE_MAGIC);
  w.le32(DLSTATE_VERSION);
  w.le32(f.size_low);
  w.le32(f.size_high);
  w.bytes(f.file_sha, sizeof f.file_sha);
  w.bytes(bitmap, bitmap_len);
  size_t n = 0;
  while (nick && n < DLSTATE_NICK_LEN && nick[n]) n++;
  w.bytes(nick, n);
  w.zeros(DLSTATE_NICK_LEN - n);
  return out;
}
