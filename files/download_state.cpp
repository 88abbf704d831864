#include "files/download_state.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/bytes.h"
#include "platform/file.h"

namespace {

constexpr size_t kReadBlock = 4096;

bool read_exact(binary_file& f, void* buf, size_t len) { return f.read(buf, len) == int64_t(len); }

// raw need not be zero-terminated: the scan stops after 31 bytes, which leaves out[31] for the
// terminator.
void take_nick(const uint8_t* raw, char (&out)[32]) {
  size_t n = 0;
  while (n < DLSTATE_NICK_LEN && raw[n]) n++;
  std::memcpy(out, raw, n);
  out[n] = 0;
}

dlstate_read_result read_bitmap_layout(binary_file& f, uint32_t data_chunks, dlstate_record& rec, chunk_map& map) {
  const size_t len = (size_t(map.size()) + 7) / 8;
  auto buf = std::make_unique<uint8_t[]>(kReadBlock);
  for (size_t at = 0; at < len;) {
    const size_t want = len - at < kReadBlock ? len - at : kReadBlock;
    if (!read_exact(f, buf.get(), want)) {
      // A short bitmap is no record of what arrived: fetch everything.
      map.reset(map.size());
      return DLSTATE_SIZE_ONLY;
    }
    map.merge_dense(at, buf.get(), want);
    at += want;
  }
  // A chunk marked at or past data_chunks lies beyond the target's length, so none of the bitmap
  // is believed.
  if (map.next_present(data_chunks) < map.size()) {
    map.reset(map.size());
    return DLSTATE_SIZE_ONLY;
  }
  uint8_t nick[DLSTATE_NICK_LEN];
  // The nick comes last and may be missing: the chunks still count then, and peer_nick stays
  // empty.
  if (read_exact(f, nick, sizeof nick)) take_nick(nick, rec.peer_nick);
  return DLSTATE_WHOLE;
}

dlstate_read_result read_runs_layout(binary_file& f, uint32_t data_chunks, dlstate_record& rec, chunk_map& map) {
  uint8_t mid[DLSTATE_RUNS_AT - DLSTATE_FIXED_LEN];
  if (!read_exact(f, mid, sizeof mid)) return DLSTATE_SIZE_ONLY;
  take_nick(mid, rec.peer_nick);
  std::memcpy(rec.sender, mid + DLSTATE_NICK_LEN, sizeof rec.sender);
  const uint32_t runs = get_le32(mid + DLSTATE_NICK_LEN + sizeof rec.sender);
  uint8_t block[512 * DLSTATE_RUN_LEN];
  const uint64_t limit = std::min<uint64_t>(map.size(), data_chunks);
  uint64_t next_free = 0;  // runs must be ascending and must not overlap
  for (uint32_t done = 0; done < runs;) {
    // Reading at most 512 runs at a time keeps the buffer fixed, whatever count the file claims.
    const uint32_t n = runs - done < 512 ? runs - done : 512;
    if (!read_exact(f, block, size_t(n) * DLSTATE_RUN_LEN)) {
      map.reset(map.size());
      return DLSTATE_SIZE_ONLY;
    }
    for (uint32_t k = 0; k < n; k++) {
      const uint64_t first = get_le32(block + k * DLSTATE_RUN_LEN);
      const uint64_t count = get_le32(block + k * DLSTATE_RUN_LEN + 4);
      // Touching runs pass, overlapping ones do not: after (0, 3) next_free is 3, so (3, 2) is
      // taken while (2, 2) empties the map. The 64-bit sum keeps a large first plus count from
      // wrapping below limit.
      if (count == 0 || first < next_free || first + count > limit) {
        map.reset(map.size());
        return DLSTATE_SIZE_ONLY;
      }
      map.set_range(uint32_t(first), uint32_t(count));
      next_free = first + count;
    }
    done += n;
  }
  return DLSTATE_WHOLE;
}

}  // namespace

bool download_chunk_count(uint32_t size_low, uint32_t size_high, uint32_t& out) {
  const uint64_t size = (uint64_t(size_high) << 32) | size_low;
  // The remainder is tested apart because adding 4095 first could wrap near the 64-bit maximum.
  // 4097 bytes give 2 chunks, and 0 bytes end up as 1.
  const uint64_t n = size / DOWNLOAD_CHUNK_SIZE + (size % DOWNLOAD_CHUNK_SIZE ? 1 : 0);
  if (n > DOWNLOAD_MAX_CHUNKS) return false;
  out = n == 0 ? 1u : uint32_t(n);
  return true;
}

dlstate_read_result dlstate_read(binary_file& f, uint32_t data_chunks, dlstate_record& rec, chunk_map& map) {
  if (f.seek(0) != 0) return DLSTATE_UNUSABLE;
  uint8_t fixed[DLSTATE_FIXED_LEN];
  if (!read_exact(f, fixed, sizeof fixed)) return DLSTATE_UNUSABLE;
  byte_reader r(fixed, sizeof fixed);
  uint32_t magic = 0, version = 0;
  dlstate_record out;
  if (!r.le32(magic) || magic != DLSTATE_MAGIC || !r.le32(version)) return DLSTATE_UNUSABLE;
  if (version != DLSTATE_VERSION && version != DLSTATE_VERSION_RUNS) return DLSTATE_UNUSABLE;
  out.version = version;
  if (!r.le32(out.size_low) || !r.le32(out.size_high) || !r.bytes(out.file_sha, sizeof out.file_sha))
    return DLSTATE_UNUSABLE;
  uint32_t chunks = 0;
  if (!download_chunk_count(out.size_low, out.size_high, chunks)) return DLSTATE_UNUSABLE;
  map.reset(chunks);
  const dlstate_read_result res =
      version == DLSTATE_VERSION_RUNS ? read_runs_layout(f, data_chunks, out, map)
                                       : read_bitmap_layout(f, data_chunks, out, map);
  rec = out;
  return res;
}

std::vector<uint8_t> dlstate_encode(const dlstate_record& rec, const chunk_map& map) {
  uint32_t chunks = 0;
  const size_t bitmap_len = download_chunk_count(rec.size_low, rec.size_high, chunks) ? (size_t(chunks) + 7) / 8 : 0;
  std::vector<uint8_t> out(DLSTATE_FIXED_LEN + bitmap_len + DLSTATE_NICK_LEN);
  byte_writer w(out.data(), out.size());
  w.le32(DLSTATE_MAGIC);
  w.le32(DLSTATE_VERSION);
  w.le32(rec.size_low);
  w.le32(rec.size_high);
  w.bytes(rec.file_sha, sizeof rec.file_sha);
  w.zeros(bitmap_len);
  size_t n = 0;
  while (n < DLSTATE_NICK_LEN && rec.peer_nick[n]) n++;
  w.bytes(rec.peer_nick, n);
  w.zeros(DLSTATE_NICK_LEN - n);
  // Only the present chunks are visited, run by run, whole bytes at a time.
  uint8_t* bits = out.data() + DLSTATE_FIXED_LEN;
  const uint32_t limit = bitmap_len ? std::min(chunks, map.size()) : 0;
  for (uint32_t c = map.next_present(0); c < limit;) {
    const uint32_t end = std::min(map.next_missing(c), limit);
    for (; c < end && c % 8; c++) bits[c / 8] |= uint8_t(1u << (c % 8));
    if (end - c >= 8) {
      std::memset(bits + c / 8, 0xFF, (end - c) / 8);
      c += (end - c) / 8 * 8;
    }
    for (; c < end; c++) bits[c / 8] |= uint8_t(1u << (c % 8));
    c = end < limit ? map.next_present(end) : limit;
  }
  return out;
}
