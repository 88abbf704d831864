// Messages: the 40-byte wire header, its MD5 digest, the shared payload
// buffer and the table of message types with their priorities and route
// classes.
//
// Wire layout (inside a link's encrypted stream), integers little-endian:
//   0  md5[16]   digest, see msg_compute_md5
//   16 type      u32
//   20 priority  u8
//   21 length    u16  payload bytes, padding excluded
//   23 ttl       u8
//   24 guid[16]
//   40 payload, then 0..7 padding bytes up to a multiple of 8.
#pragma once
#include <cstddef>
#include <cstdint>

// Message types. The two low bits give the class: 0 broadcast, bit 0 set
// routed (a reply), 2 local (one link only).
enum : uint32_t {
  MSG_LINK_CAPS = 0x0A,
  MSG_UPLOAD_REQUEST = 0x10,
  MSG_CHAT = 0x20,
  MSG_CHAT_REPLY = 0x21,
  MSG_KEYDIST = 0x24,
  MSG_KEYDIST_REPLY = 0x25,
  MSG_PING = 0x28,
  MSG_SEARCH = 0x40,
  MSG_SEARCH_REPLY = 0x41,
  MSG_USER_SEARCH = 0x44,
  MSG_FILE_REQUEST = 0x48,
  MSG_FILE_REPLY = 0x49,
  MSG_FILLER = 0xFE,
};

enum : int {
  MSG_HEADER_SIZE = 40,
  MSG_MAX_PAYLOAD = 32768,        // largest payload a receiver accepts
  MSG_MAX_BCAST_PAYLOAD = 2048,   // largest broadcast payload a receiver accepts
  MSG_START_TTL = 96,             // ttl of a message leaving its origin; also the largest accepted
  MSG_ROUTE_CLASSES = 3,          // routetables per queue
};

inline bool msg_is_broadcast(uint32_t type) { return (type & 3) == 0; }
inline bool msg_is_routed(uint32_t type) { return (type & 1) != 0; }
inline bool msg_is_local(uint32_t type) { return (type & 3) == 2; }

// Priority a locally created message of this type gets (lower leaves first).
uint8_t msg_priority(uint32_t type);
// Which of a queue's three routetables holds GUIDs of this type (0..2).
int route_class(uint32_t type);

// Padded length on the wire: length rounded up to a multiple of 8 (0 stays 0).
inline int msg_padded_length(int length) { return (length + 7) & ~7; }

// A payload buffer shared by every queue that holds the same message. Only
// the main thread touches it, so the count is a plain integer.
//
// Rule of the count: a new payload has refcount 0 and counted false; add_ref
// increments refcount and sets counted; release frees the record at once when
// counted is false or refcount is 1, and otherwise decrements. Code does not
// call these directly: it holds payloads through payload_ref, whose creation
// is itself a counted reference, so a creator that lets go after sending
// never frees a payload that a queue still holds.
struct msg_payload {
  uint8_t* data;      // capacity() bytes; bytes past `length` are zero on creation
  int length;         // payload bytes
  int refcount;
  bool counted;

  // Allocates record and buffer in one block; nullptr when memory runs out
  // or length is outside 0..65535. REQUIRES: release() to free it.
  static msg_payload* create(int length);
  // length rounded up to 8 bytes, 8 when length is 0, so whole cipher
  // blocks can be sent and received in place.
  int capacity() const { return length == 0 ? 8 : msg_padded_length(length); }
  void add_ref() { ++refcount; counted = true; }
  void release();
};

// An owning handle on one counted reference of a payload. Copying adds a
// reference, destruction releases it. Empty handles are allowed (no payload).
class payload_ref {
 public:
  payload_ref() = default;
  // Takes a new reference on p (null gives an empty handle).
  explicit payload_ref(msg_payload* p) : p_(p) { if (p_) p_->add_ref(); }
  payload_ref(const payload_ref& o) : payload_ref(o.p_) {}
  payload_ref(payload_ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  payload_ref& operator=(const payload_ref& o) {
    if (this != &o) { payload_ref t(o); swap(t); }
    return *this;
  }
  payload_ref& operator=(payload_ref&& o) noexcept {
    if (this != &o) { reset(); p_ = o.p_; o.p_ = nullptr; }
    return *this;
  }
  ~payload_ref() { reset(); }

  // A new payload of length bytes held by the returned handle; empty when
  // the allocation fails.
  static payload_ref create(int length) { return payload_ref(msg_payload::create(length)); }

  void reset() { if (p_) { msg_payload* p = p_; p_ = nullptr; p->release(); } }
  void swap(payload_ref& o) noexcept { msg_payload* t = p_; p_ = o.p_; o.p_ = t; }
  msg_payload* get() const { return p_; }
  msg_payload* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  uint8_t* data() const { return p_ ? p_->data : nullptr; }

 private:
  msg_payload* p_ = nullptr;
};

// One message: the six header fields and a counted reference to its payload.
// Copying a header shares the payload (adds a reference), it never copies
// the bytes.
struct msg_header {
  uint8_t md5[16] = {};
  uint32_t type = 0;
  uint8_t priority = 0;
  uint16_t length = 0;
  uint8_t ttl = 0;
  uint8_t guid[16] = {};
  payload_ref payload;
};

// Writes the 40 wire bytes of h's header fields.
void msg_header_encode(const msg_header& h, uint8_t out[MSG_HEADER_SIZE]);
// Reads the header fields from 40 wire bytes; leaves h.payload alone.
void msg_header_decode(const uint8_t in[MSG_HEADER_SIZE], msg_header& h);

// MD5 over the 7 wire bytes of type, priority and length, the 16 GUID bytes
// and the first `length` payload bytes. ttl and padding are not covered, so
// relays may lower ttl. Never reads past what h.payload holds (such a
// header is refused by the queues anyway).
void msg_compute_md5(const msg_header& h, uint8_t out[16]);
// Stores msg_compute_md5 in h.md5.
void msg_set_md5(msg_header& h);
// msg_set_md5 on each of n headers, several digests computed side by side.
void msg_set_md5_many(msg_header* const* hs, int n);
// Whether h.md5 matches msg_compute_md5.
bool msg_md5_ok(const msg_header& h);
// ok[i] = msg_md5_ok(hs[i]) for i in 0 .. n, several digests computed side by side.
void msg_md5_ok_many(const msg_header* hs, int n, bool* ok);
