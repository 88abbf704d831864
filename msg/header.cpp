/*
 * Converts message headers to and from their 40-byte wire form, allocates payload blocks, and
 * computes the MD5 digest kept in each header. The single and the grouped digest functions take
 * their input from the same two helpers, digest_prefix and digest_payload_len, so a digest set by
 * one path verifies on the other. Type, priority, length, GUID and payload must be final before a
 * digest is set, since a later change to them makes the check fail.
 */
#include "msg/header.h"

#include <cstring>
#include <new>

#include "common/bytes.h"
#include "crypto/md5.h"

namespace {

struct type_info {
  uint32_t type;
  uint8_t priority;
  uint8_t route_class;
};

// Types with their own priority or route class; every other type gets
// priority 128 and route class 0.
constexpr type_info kTypes[] = {
    {MSG_LINK_CAPS, 4, 0},       {MSG_UPLOAD_REQUEST, 8, 0}, {MSG_CHAT, 24, 0},
    {MSG_CHAT_REPLY, 36, 0},     {MSG_KEYDIST, 44, 0},       {MSG_KEYDIST_REPLY, 40, 0},
    {MSG_PING, 54, 1},           {MSG_SEARCH, 64, 0},        {MSG_SEARCH_REPLY, 80, 0},
    {MSG_USER_SEARCH, 68, 0},    {MSG_FILE_REQUEST, 96, 2},  {MSG_FILE_REPLY, 110, 2},
    {MSG_FILLER, 255, 0},
};

// A type can be any 32-bit value off the wire; nullptr makes both callers fall back to their
// defaults.
const type_info* lookup(uint32_t type) {
  for (const type_info& t : kTypes)
    if (t.type == type) return &t;
  return nullptr;
}

}  // namespace

uint8_t msg_priority(uint32_t type) {
  const type_info* t = lookup(type);
  return t ? t->priority : 128;
}

int route_class(uint32_t type) {
  const type_info* t = lookup(type);
  return t ? t->route_class : 0;
}

msg_payload* msg_payload::create(int length) {
  // The upper bound is what the header's 16-bit length field can express.
  if (length < 0 || length > 0xFFFF) return nullptr;
  // An empty payload still gets 8 zeroed bytes, so data points at real memory.
  int cap = length == 0 ? 8 : msg_padded_length(length);
  // One block for record and buffer: one allocation per message.
  void* mem = ::operator new(sizeof(msg_payload) + size_t(cap), std::nothrow);
  if (!mem) return nullptr;
  msg_payload* p = static_cast<msg_payload*>(mem);
  // The buffer starts right behind the record, so data must never be freed on its own.
  p->data = reinterpret_cast<uint8_t*>(p + 1);
  p->length = length;
  p->refcount = 0;
  p->counted = false;
  // Padding goes over the wire; never let it carry old heap contents.
  std::memset(p->data + length, 0, size_t(cap - length));
  return p;
}

void msg_payload::release() {
  // An uncounted block, or one on its last reference, is freed whole, buffer included; otherwise
  // only the count drops.
  if (!counted || refcount == 1) {
    ::operator delete(static_cast<void*>(this));
    return;
  }
  --refcount;
}

void msg_header_encode(const msg_header& h, uint8_t out[MSG_HEADER_SIZE]) {
  std::memcpy(out, h.md5, 16);
  put_le32(out + 16, h.type);
  out[20] = h.priority;
  put_le16(out + 21, h.length);
  out[23] = h.ttl;
  std::memcpy(out + 24, h.guid, 16);
}

void msg_header_decode(const uint8_t in[MSG_HEADER_SIZE], msg_header& h) {
  std::memcpy(h.md5, in, 16);
  h.type = get_le32(in + 16);
  h.priority = in[20];
  h.length = get_le16(in + 21);
  h.ttl = in[23];
  std::memcpy(h.guid, in + 24, 16);
}

namespace {
constexpr size_t kDigestPrefix = 7 + 16;

// The digested bytes before the payload: type, priority, length, GUID.
void digest_prefix(const msg_header& h, uint8_t out[kDigestPrefix]) {
  // The TTL is left out, so changing it in a header keeps the digest valid.
  put_le32(out, h.type);
  out[4] = h.priority;
  put_le16(out + 5, h.length);
  std::memcpy(out + 7, h.guid, 16);
}

// The payload bytes the digest covers.
size_t digest_payload_len(const msg_header& h) {
  if (!h.payload) return 0;
  // The smaller length wins: a header claiming 100 bytes over a 60-byte payload digests 60, and
  // one claiming 40 digests 40.
  return h.length > size_t(h.payload->length) ? size_t(h.payload->length) : h.length;
}
}  // namespace

void msg_compute_md5(const msg_header& h, uint8_t out[16]) {
  uint8_t prefix[kDigestPrefix];
  digest_prefix(h, prefix);
  md5_ctx c;
  md5_init(c);
  md5_update(c, prefix, sizeof prefix);
  const size_t n = digest_payload_len(h);
  if (n) md5_update(c, h.payload->data, n);
  md5_final(c, out);
}

void msg_set_md5(msg_header& h) { msg_compute_md5(h, h.md5); }

namespace {
// Digests of hs[0 .. k), k at most 2 * MD5_MANY_LANES, computed side by side.
void compute_md5_group(const msg_header* const* hs, int k, uint8_t (*out)[16]) {
  constexpr int kGroup = 2 * MD5_MANY_LANES;
  uint8_t prefix[kGroup][kDigestPrefix];
  const uint8_t* pre[kGroup];
  const uint8_t* data[kGroup];
  size_t lens[kGroup];
  for (int j = 0; j < k; j++) {
    const msg_header& h = *hs[j];
    digest_prefix(h, prefix[j]);
    pre[j] = prefix[j];
    lens[j] = digest_payload_len(h);
    data[j] = lens[j] ? h.payload->data : nullptr;
  }
  // Requires k within the array bound; both callers cap it at kGroup.
  md5_many(pre, kDigestPrefix, data, lens, k, out);
}
}  // namespace

void msg_set_md5_many(msg_header* const* hs, int n) {
  constexpr int kGroup = 2 * MD5_MANY_LANES;
  uint8_t out[kGroup][16];
  for (int first = 0; first < n; first += kGroup) {
    // The last group may be short: with n = kGroup + 3 the second pass takes 3. For n of zero or
    // less the loop never runs.
    const int k = n - first < kGroup ? n - first : kGroup;
    compute_md5_group(hs + first, k, out);
    for (int j = 0; j < k; j++) std::memcpy(hs[first + j]->md5, out[j], 16);
  }
}

void msg_md5_ok_many(const msg_header* hs, int n, bool* ok) {
  constexpr int kGroup = 2 * MD5_MANY_LANES;
  const msg_header* group[kGroup];
  uint8_t out[kGroup][16];
  for (int first = 0; first < n; first += kGroup) {
    const int k = n - first < kGroup ? n - first : kGroup;
    // The headers lie in one array here, while the group function wants pointers.
    for (int j = 0; j < k; j++) group[j] = &hs[first + j];
    compute_md5_group(group, k, out);
    for (int j = 0; j < k; j++) ok[first + j] = std::memcmp(out[j], hs[first + j].md5, 16) == 0;
  }
}

bool msg_md5_ok(const msg_header& h) {
  uint8_t d[16];
  msg_compute_md5(h, d);
  return std::memcmp(d, h.md5, 16) == 0;
}
