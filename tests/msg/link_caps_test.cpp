/*
 * Checks the link settings message from three sides: its byte layout, what a node puts in it and
 * what a receiver does with it. The sending and applying tests use one node whose links have no
 * socket, so sent messages are read back from the queue and incoming ones go straight to the
 * dispatcher. Their effects show in the link's connection fields, the node's external address and
 * the captured log. A last test runs two nodes over loopback TCP.
 */
#include "msg/link_caps.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "msg/dispatch.h"
#include "platform/socket.h"
#include "tests/msg/node_fixture.h"

namespace {

using msgtest::fabricate;
using msgtest::ipv4;
using msgtest::lone_node;

// Goes through the real encoder, so tests that apply settings rely on the byte layout pinned by
// the golden test. The copy stops at length, not at the buffer's capacity.
std::string items_payload(const std::vector<linkcap_item>& items) {
  payload_ref p = linkcaps_encode(items.data(), int(items.size()));
  return std::string(reinterpret_cast<const char*>(p->data), size_t(p->length));
}

TEST(LinkCapsCodec, GoldenFrameAndRoundTrip) {
  const std::vector<linkcap_item> items = {
      {LINKCAP_MAX_SENDBUF, 2048}, {LINKCAP_SATURATION, 1}, {LINKCAP_EXTERNAL_IP, 0x04030201}};
  const std::string bytes = items_payload(items);
  // Each item is eight bytes, id then value, both with the low byte first: 2048 is 0x800, hence 00
  // 08 00 00, and the address value 0x04030201 comes out as 01 02 03 04, which is its dotted
  // order.
  const uint8_t want[] = {0x00, 0x02, 0, 0, 0x00, 0x08, 0, 0, 0x00, 0x01, 0, 0, 0x01, 0,    0,    0,
                          0x00, 0x03, 0, 0, 0x01, 0x02, 3, 4};
  ASSERT_EQ(bytes.size(), sizeof want);
  EXPECT_EQ(0, std::memcmp(bytes.data(), want, sizeof want));

  const linkcap_list l = linkcaps_decode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  ASSERT_EQ(l.count, 3);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(l.items[i].id, items[size_t(i)].id);
    EXPECT_EQ(l.items[i].value, items[size_t(i)].value);
  }
}

TEST(LinkCapsCodec, PartialItemsAndMoreThanSixteenAreLost) {
  // Twenty whole items and a tail of five bytes, 165 in all, so the longest case meets the item
  // cap and a broken tail at once.
  std::vector<uint8_t> buf(20 * 8 + 5);
  // Only the low id byte is set, giving ids 1 to 20; the check below can then tell that the items
  // kept are the first ones.
  for (size_t i = 0; i < buf.size() / 8; i++) buf[i * 8] = uint8_t(i + 1);
  // The expected count is len / 8 rounded down, at most 16: 20 bytes give two items with four
  // bytes dropped, 128 give exactly sixteen.
  struct decode_case {
    size_t len;
    int count;
  } cases[] = {{0, 0}, {7, 0}, {8, 1}, {15, 1}, {20, 2}, {128, 16}, {buf.size(), 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    const linkcap_list l = linkcaps_decode(buf.data(), c.len);
    ASSERT_EQ(l.count, c.count);
    for (int i = 0; i < l.count; i++) EXPECT_EQ(l.items[i].id, uint32_t(i + 1));
  }
  EXPECT_EQ(linkcaps_decode(nullptr, 24).count, 0);
}

struct sendbuf_case {
  int32_t conspeed;
  uint32_t sendbuf;
};

TEST(SendLinkCaps, ItemsInOrderWithSendBufferBySpeed) {
  // Neighbouring speeds sit on both sides of each step: 383 still gives 2048 while 384 gives 4096.
  const sendbuf_case cases[] = {{0, 512},      {63, 512},     {64, 2048},     {383, 2048},   {384, 4096},
                                {1599, 4096},  {1600, 8192},  {19999, 8192},  {20000, 32768}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conspeed);
    lone_node n;
    n.ctx().prof.conspeed = c.conspeed;
    n.ctx().prof.throttleflag = 0x10;
    queue& q = n.add_link(true, ipv4(8, 8, 4, 4));
    send_link_caps(n.ctx(), q);
    ASSERT_EQ(q.count(), 1);
    const msg_header& h = q.entry(0);
    EXPECT_EQ(h.type, MSG_LINK_CAPS);
    EXPECT_EQ(h.ttl, 1);
    EXPECT_EQ(h.priority, 4);
    EXPECT_EQ(h.length, 24);
    EXPECT_TRUE(msg_md5_ok(h));
    const linkcap_list l = linkcaps_decode(h.payload->data, h.length);
    ASSERT_EQ(l.count, 3);
    EXPECT_EQ(l.items[0].id, LINKCAP_MAX_SENDBUF);
    EXPECT_EQ(l.items[0].value, c.sendbuf);
    EXPECT_EQ(l.items[1].id, LINKCAP_SATURATION);
    EXPECT_EQ(l.items[1].value, 1u);
    EXPECT_EQ(l.items[2].id, LINKCAP_EXTERNAL_IP);
    // The peer's octets as we see them, first octet first on the wire.
    EXPECT_EQ(0, std::memcmp(h.payload->data + 20, "\x08\x08\x04\x04", 4));
  }
}

TEST(SendLinkCaps, SaturationOnlyFromBitSixteenAndNoAddressWhenUnknown) {
  lone_node n;
  n.ctx().prof.throttleflag = 0x20 | 0x0F;  // every bit but 0x10
  // Remote address 0 stands for an unknown peer, so the address item is left out and the list has
  // two entries.
  queue& q = n.add_link(false, 0);
  send_link_caps(n.ctx(), q);
  ASSERT_EQ(q.count(), 1);
  const linkcap_list l = linkcaps_decode(q.entry(0).payload->data, q.entry(0).length);
  ASSERT_EQ(l.count, 2);
  EXPECT_EQ(l.items[1].value, 0u);
  // A fresh GUID per message.
  send_link_caps(n.ctx(), q);
  ASSERT_EQ(q.count(), 2);
  EXPECT_NE(0, std::memcmp(q.entry(0).guid, q.entry(1).guid, 16));
}

struct chunk_case {
  uint32_t value;
  int32_t chunk;
};

TEST(ApplyLinkCaps, SendBufferIsClamped) {
  // Values are clamped to 64..32768 as unsigned numbers: 0x80000000 ends at the upper limit, where
  // a signed comparison would take it for negative and give 64.
  const chunk_case cases[] = {{0, 64},          {10, 64},         {63, 64},          {64, 64},
                              {4096, 4096},     {32768, 32768},   {32769, 32768},    {40000, 32768},
                              {0x80000000u, 32768}, {0xFFFFFFFFu, 32768}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    lone_node n;
    queue& q = n.add_link();
    n.deliver(fabricate(MSG_LINK_CAPS, items_payload({{LINKCAP_MAX_SENDBUF, c.value}})));
    EXPECT_EQ(q.conn()->peer_max_chunk, c.chunk);
    // The log shows the requested value before clamping, printed as signed: 40000 stays 40000 and
    // 0xFFFFFFFF reads -1.
    EXPECT_EQ(n.lines("got request that max sendbuf size be " + std::to_string(int32_t(c.value)) + " on this link",
                      LOG_INFORM),
              1);
  }
}

TEST(ApplyLinkCaps, SaturationFlagAndUnknownItems) {
  lone_node n;
  queue& q = n.add_link();
  // Unknown ids stand before and after the known one, so skipping them must neither end the
  // decoding early nor disturb the next item.
  n.deliver(fabricate(MSG_LINK_CAPS, items_payload({{999, 5}, {LINKCAP_SATURATION, 1}, {257, 7}})));
  EXPECT_EQ(q.conn()->peer_link_flags, 1u);
  EXPECT_EQ(q.conn()->peer_max_chunk, 2048);  // untouched
  EXPECT_EQ(n.lines("got request that saturation be 1 on this link", LOG_INFORM), 1);
  n.deliver(fabricate(MSG_LINK_CAPS, items_payload({{LINKCAP_SATURATION, 0}}), 2));
  EXPECT_EQ(q.conn()->peer_link_flags, 0u);
}

TEST(ApplyLinkCaps, SaturationRequestMakesOurQueueSendFiller) {
  lone_node n;
  n.ctx().prof.throttleflag = QUEUE_THROTTLE_SATURATE;
  queue& q = n.add_link();
  // Our own throttle flag is not enough: without the peer's request the first run writes nothing.
  q.run(false);
  EXPECT_EQ(q.conn()->tx_pending, 0);
  n.deliver(fabricate(MSG_LINK_CAPS, items_payload({{LINKCAP_SATURATION, 1}})));
  q.run(false);
  EXPECT_GT(q.conn()->tx_pending, 0);
}

struct ext_case {
  const char* name;
  int mode;
  bool outgoing;
  uint32_t offered;
  bool learned;
};

// Item 768 offering an address (network order).
std::string ext_item(uint32_t offered) {
  uint8_t item[8] = {0x00, 0x03, 0, 0};
  put_be32(item + 4, ipv4_to_host(offered));
  return std::string(reinterpret_cast<const char*>(item), 8);
}

TEST(ApplyLinkCaps, ExternalAddressOnlyFromOutgoingLinksInModeTwo) {
  const ext_case cases[] = {
      {"public, outgoing, mode 2", 2, true, ipv4(8, 8, 4, 4), true},
      {"incoming link", 2, false, ipv4(8, 8, 4, 4), false},
      {"mode 0", 0, true, ipv4(8, 8, 4, 4), false},
      {"mode 1", 1, true, ipv4(8, 8, 4, 4), false},
      {"zero", 2, true, 0, false},
      {"all ones", 2, true, IPV4_NONE, false},
      {"loopback", 2, true, ipv4(127, 0, 0, 1), false},
      {"loopback range", 2, true, ipv4(127, 200, 1, 1), false},
      {"10/8", 2, true, ipv4(10, 1, 2, 3), false},
      {"172.16/12 low", 2, true, ipv4(172, 16, 0, 1), false},
      {"172.16/12 high", 2, true, ipv4(172, 31, 255, 255), false},
      {"just above 172.16/12", 2, true, ipv4(172, 32, 0, 1), true},
      {"192.168/16", 2, true, ipv4(192, 168, 1, 1), false},
      {"192.169", 2, true, ipv4(192, 169, 0, 1), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lone_node n;
    n.ctx().prof.forceip_mode = c.mode;
    queue& q = n.add_link(c.outgoing, ipv4(1, 2, 3, 4));
    n.deliver(fabricate(MSG_LINK_CAPS, ext_item(c.offered)));
    // For the all-ones offer this check cannot tell acceptance from refusal, since the offer
    // equals the unset value; the log count below does.
    EXPECT_EQ(n.ctx().external_address, c.learned ? c.offered : IPV4_NONE);
    const std::string line = "received external ip " + format_dotted_address(c.offered) + " from 1.2.3.4";
    EXPECT_EQ(n.lines(line, LOG_INFORM), c.learned ? 1 : 0);
    // An item 768 that was looked at uses up the link's one chance, refused or not.
    EXPECT_EQ(q.conn()->ext_ip_noted, (c.mode == 2 && c.outgoing) ? 1 : 0);
  }
}

TEST(ApplyLinkCaps, ExternalAddressOncePerLink) {
  lone_node n;
  n.add_link(true, ipv4(1, 2, 3, 4));
  n.add_link(true, ipv4(5, 6, 7, 8));
  // Refused as private, yet the link has had its say ...
  n.deliver(fabricate(MSG_LINK_CAPS, ext_item(ipv4(192, 168, 0, 9)), 1), 0);
  n.deliver(fabricate(MSG_LINK_CAPS, ext_item(ipv4(8, 8, 4, 4)), 2), 0);
  EXPECT_EQ(n.ctx().external_address, IPV4_NONE);
  // ... also within one message.
  n.deliver(fabricate(MSG_LINK_CAPS, ext_item(ipv4(9, 9, 9, 9)) + ext_item(ipv4(8, 8, 4, 4)), 3), 1);
  EXPECT_EQ(n.ctx().external_address, ipv4(9, 9, 9, 9));
  EXPECT_EQ(n.lines("received external ip 9.9.9.9 from 5.6.7.8"), 1);
  EXPECT_EQ(n.lines("received external ip 8.8.4.4 from 5.6.7.8"), 0);

  // A third link naming the address we already have changes nothing and logs nothing.
  n.add_link(true, ipv4(4, 4, 4, 4));
  // Link 2 still has its own chance, so it is the unchanged address that keeps the log silent.
  n.deliver(fabricate(MSG_LINK_CAPS, ext_item(ipv4(9, 9, 9, 9)), 4), 2);
  EXPECT_EQ(n.ctx().external_address, ipv4(9, 9, 9, 9));
  EXPECT_EQ(n.lines("received external ip 9.9.9.9 from 4.4.4.4"), 0);
}

TEST(LinkCapsOverLoopback, SettingsReachThePeerWhenLinksOpen) {
  msgtest::mesh m(2);
  // Handlers and profile values must be in place before link(), because the settings are sent when
  // the link opens.
  msgtest::use_message_handlers(m);
  m.node(0).ctx->prof.conspeed = 20000;
  m.node(0).ctx->prof.throttleflag = 0x10;
  ASSERT_TRUE(m.link(0, 1));  // node 0 dials node 1
  m.settle();
  // Each connection holds what the other end announced: a shows node 1's settings, b shows node
  // 0's.
  const connection& a = *m.node(0).ctx->links->link(0)->conn();
  const connection& b = *m.node(1).ctx->links->link(0)->conn();
  EXPECT_EQ(b.peer_max_chunk, 32768);
  EXPECT_EQ(b.peer_link_flags, 1u);
  EXPECT_EQ(a.peer_max_chunk, 2048);  // node 1's default conspeed 128
  EXPECT_EQ(a.peer_link_flags, 0u);
  // Node 1 told node 0 its loopback address: refused, but noted on the
  // outgoing link only.
  EXPECT_EQ(a.ext_ip_noted, 1);
  EXPECT_EQ(b.ext_ip_noted, 0);
  EXPECT_EQ(m.node(0).ctx->external_address, IPV4_NONE);
}

}  // namespace
