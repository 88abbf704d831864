#include "msg/header.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/common/hex_text.h"

namespace {

using test_hex::hex;

msg_header make(uint32_t type, uint8_t prio, const std::string& body, uint8_t ttl) {
  msg_header h;
  h.type = type;
  h.priority = prio;
  h.ttl = ttl;
  h.length = uint16_t(body.size());
  for (int i = 0; i < 16; i++) h.guid[i] = uint8_t(i);
  h.payload = payload_ref::create(int(body.size()));
  std::memcpy(h.payload->data, body.data(), body.size());
  return h;
}

struct type_case {
  uint32_t type;
  int priority;
  int route_class;
  bool broadcast, routed, local;
};

TEST(MsgTypes, PriorityRouteClassAndClass) {
  const type_case cases[] = {
      {MSG_LINK_CAPS, 4, 0, false, false, true},      {MSG_UPLOAD_REQUEST, 8, 0, true, false, false},
      {MSG_CHAT, 24, 0, true, false, false},          {MSG_CHAT_REPLY, 36, 0, false, true, false},
      {MSG_KEYDIST, 44, 0, true, false, false},       {MSG_KEYDIST_REPLY, 40, 0, false, true, false},
      {MSG_PING, 54, 1, true, false, false},          {MSG_SEARCH, 64, 0, true, false, false},
      {MSG_SEARCH_REPLY, 80, 0, false, true, false},  {MSG_USER_SEARCH, 68, 0, true, false, false},
      {MSG_FILE_REQUEST, 96, 2, true, false, false},  {MSG_FILE_REPLY, 110, 2, false, true, false},
      {MSG_FILLER, 255, 0, false, false, true},
      // Unknown types: priority 128, class 0, travel by their low bits.
      {0x2C, 128, 0, true, false, false},             {0x4B, 128, 0, false, true, false},
      {0x29, 128, 0, false, true, false},             {0x10A, 128, 0, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(msg_priority(c.type), c.priority);
    EXPECT_EQ(route_class(c.type), c.route_class);
    EXPECT_EQ(msg_is_broadcast(c.type), c.broadcast);
    EXPECT_EQ(msg_is_routed(c.type), c.routed);
    EXPECT_EQ(msg_is_local(c.type), c.local);
  }
}

TEST(MsgHeader, GoldenWireBytesAndDigest) {
  msg_header h = make(0x40, 64, "hello", 7);
  msg_set_md5(h);
  // MD5 of 40000000 40 0500 || 000102..0f || "hello", computed independently.
  EXPECT_EQ(hex(h.md5, 16), "789f052035650419a253abc88e0ea36a");
  uint8_t wire[MSG_HEADER_SIZE];
  msg_header_encode(h, wire);
  EXPECT_EQ(hex(wire, 40),
            "789f052035650419a253abc88e0ea36a"
            "40000000"
            "40"
            "0500"
            "07"
            "000102030405060708090a0b0c0d0e0f");
  msg_header back;
  msg_header_decode(wire, back);
  EXPECT_EQ(0, std::memcmp(back.md5, h.md5, 16));
  EXPECT_EQ(back.type, 0x40u);
  EXPECT_EQ(back.priority, 64);
  EXPECT_EQ(back.length, 5);
  EXPECT_EQ(back.ttl, 7);
  EXPECT_EQ(0, std::memcmp(back.guid, h.guid, 16));
  EXPECT_FALSE(back.payload);
}

TEST(MsgHeader, EmptyPayloadDigestCoversHeaderAndGuidOnly) {
  msg_header h;
  h.type = MSG_LINK_CAPS;
  h.priority = 4;
  std::memset(h.guid, 0xFF, 16);
  msg_set_md5(h);  // no payload at all
  EXPECT_EQ(hex(h.md5, 16), "8ce69160717d62a6aa6e03a69c21f8f2");
  h.payload = payload_ref::create(0);
  EXPECT_TRUE(msg_md5_ok(h));
}

// The digest protects everything a relay must not change: every header byte
// but ttl, the GUID and the payload; padding is outside it.
TEST(MsgHeader, DigestCoverage) {
  struct change_case {
    const char* what;
    void (*apply)(msg_header&);
    bool still_ok;
  };
  const change_case cases[] = {
      {"ttl", [](msg_header& h) { h.ttl = 1; }, true},
      {"padding", [](msg_header& h) { h.payload->data[6] = 0x55; }, true},
      {"type low byte", [](msg_header& h) { h.type ^= 0x01; }, false},
      {"type high byte", [](msg_header& h) { h.type ^= 0x01000000; }, false},
      {"priority", [](msg_header& h) { h.priority ^= 1; }, false},
      {"length", [](msg_header& h) { h.length = 4; }, false},
      {"guid first", [](msg_header& h) { h.guid[0] ^= 0x80; }, false},
      {"guid last", [](msg_header& h) { h.guid[15] ^= 1; }, false},
      {"payload first", [](msg_header& h) { h.payload->data[0] ^= 1; }, false},
      {"payload last", [](msg_header& h) { h.payload->data[4] ^= 1; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    msg_header h = make(0x40, 64, "hello", 96);
    msg_set_md5(h);
    c.apply(h);
    EXPECT_EQ(msg_md5_ok(h), c.still_ok);
  }
}

TEST(MsgHeader, DigestNeverReadsPastAShortPayload) {
  msg_header h = make(0x41, 80, "abc", 96);
  h.length = 3000;  // claims more than the buffer holds
  uint8_t d[16];
  msg_compute_md5(h, d);  // must stay inside the 8-byte buffer (ASan)
  SUCCEED();
}

TEST(MsgPayload, CapacityAndZeroPadding) {
  const struct {
    int length, capacity;
  } cases[] = {{0, 8}, {1, 8}, {5, 8}, {8, 8}, {9, 16}, {2048, 2048}, {2049, 2056}, {32768, 32768}, {65535, 65536}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    payload_ref p = payload_ref::create(c.length);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->length, c.length);
    EXPECT_EQ(p->capacity(), c.capacity);
    for (int i = c.length; i < c.capacity; i++) EXPECT_EQ(p->data[i], 0) << i;
  }
  EXPECT_EQ(msg_payload::create(-1), nullptr);
  EXPECT_EQ(msg_payload::create(65536), nullptr);
}

// The count rule itself: uncounted payloads die on their first release, a
// counted one on the release that finds it at 1. ASan reports a leak or a
// use after free should either rule break.
TEST(MsgPayload, CountedRule) {
  msg_payload* p = msg_payload::create(10);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->refcount, 0);
  EXPECT_FALSE(p->counted);
  p->release();  // never counted: freed at once

  p = msg_payload::create(10);
  p->add_ref();
  EXPECT_EQ(p->refcount, 1);
  EXPECT_TRUE(p->counted);
  p->add_ref();
  p->add_ref();
  p->release();
  EXPECT_EQ(p->refcount, 2);
  p->release();
  EXPECT_EQ(p->refcount, 1);
  p->release();  // freed
}

TEST(MsgPayload, HandlesShareOneBuffer) {
  payload_ref a = payload_ref::create(16);
  EXPECT_EQ(a->refcount, 1);  // the creator's handle is a counted reference
  msg_header h1;
  h1.payload = a;
  msg_header h2 = h1;  // copying a header shares, never copies, the bytes
  EXPECT_EQ(a->refcount, 3);
  EXPECT_EQ(h2.payload.get(), a.get());
  msg_header h3 = std::move(h2);
  EXPECT_EQ(a->refcount, 3);
  EXPECT_FALSE(h2.payload);
  h1 = msg_header{};
  EXPECT_EQ(a->refcount, 2);
  // The creator letting go first leaves the payload to the other holder.
  msg_payload* raw = a.get();
  a.reset();
  EXPECT_EQ(raw->refcount, 1);
  raw->data[15] = 1;  // still alive (ASan)
  h3.payload.reset();
}

}  // namespace
