// A single node for dispatcher and family tests: links whose connections
// are established without a socket, so whatever the node sends stays in
// their queues to be read back, and fabricated messages delivered as if
// they had arrived on one of them.
#pragma once
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "crypto/keygen.h"
#include "crypto/rsa.h"
#include "msg/dispatch.h"
#include "msg/msg_context.h"
#include "msg/queue.h"
#include "net/address_policy.h"
#include "net/connection.h"
#include "platform/clock.h"
#include "tests/msg/msg_test_util.h"

namespace msgtest {

// An IPv4 address in network order from its four octets.
inline uint32_t ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return ipv4_to_net((uint32_t(a) << 24) | (uint32_t(b) << 16) | (uint32_t(c) << 8) | d);
}

// A message whose payload buffer carries 0xFF in its padding, so a decoder
// that reads past `length` sees bytes that change its result. guid_seed
// picks a distinct GUID.
inline msg_header fabricate(uint32_t type, const std::string& payload, uint8_t guid_seed = 1) {
  msg_header h = make_message(type, payload, 96, -1, guid_seed);
  if (h.payload) {
    for (int i = h.payload->length; i < h.payload->capacity(); i++) h.payload->data[i] = 0xFF;
  }
  return h;
}

// An RSA key of the given size made once per test program (deterministic).
inline const rsa_private_key& cached_key(unsigned bits, int index = 0) {
  struct slot {
    unsigned bits;
    int index;
    std::unique_ptr<rsa_private_key> key;
  };
  static std::vector<slot> keys;
  for (const auto& s : keys)
    if (s.bits == bits && s.index == index) return *s.key;
  auto k = std::make_unique<rsa_private_key>();
  uint64_t x = 0x9E3779B97F4A7C15ull * (bits + 7u * unsigned(index) + 1u);
  keygen_random_source src = [&x](uint8_t* out, size_t len) {
    for (size_t j = 0; j < len; j++) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      out[j] = uint8_t(x >> 32);
    }
    return true;
  };
  if (!rsa_generate_key(*k, bits, 65537, src)) std::abort();
  keys.push_back({bits, index, std::move(k)});
  return *keys.back().key;
}

// The tests of higher layers reach the key helpers through here.
inline rsa_public_key public_part(const rsa_private_key& k) { return rsa_public_part(k); }

struct lone_node {
  explicit lone_node(uint32_t seed = 7) : node(clock, seed, "N"), dispatch(dispatch_message) {
    node.make_link_list();
  }

  msg_context& ctx() { return *node.ctx; }

  // Adds a link; outgoing links have a remote port, as links this node dialled.
  queue& add_link(bool outgoing = true, uint32_t remote = ipv4(1, 2, 3, 4)) {
    auto c = std::make_unique<connection>(ctx());
    const uint8_t key[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    make_established(*c, key);
    c->remote_port = outgoing ? 1337 : 0;
    c->remote_addr.family = IPV4_FAMILY;
    c->remote_addr.address = remote;
    auto q = std::make_unique<queue>(ctx(), QUEUE_LINK_CAPACITY, std::move(c), QUEUE_ROUTETABLE_SIZE);
    queue& ref = *q;
    ctx().links->add_link(std::move(q));
    return ref;
  }
  queue& link(int i) { return *ctx().links->link(i); }

  // Hands m to the dispatcher as arriving on link i; a broadcast's GUID is
  // recorded on that link first, as the link list does, so replies route.
  void deliver(const msg_header& m, int i = 0) {
    if (msg_is_broadcast(m.type)) link(i).add_route(m.type, m.guid);
    dispatch(ctx(), m, link(i));
  }

  // The messages queued on link i, in sending order.
  std::vector<const msg_header*> sent(int i = 0) {
    std::vector<const msg_header*> out;
    for (int k = 0; k < link(i).count(); k++) out.push_back(&link(i).entry(k));
    return out;
  }

  static std::string payload_of(const msg_header& m) {
    return m.payload ? std::string(reinterpret_cast<const char*>(m.payload->data), m.length) : std::string();
  }

  int lines(const std::string& text, int level = 0) const { return node.count_lines(text, level); }

  manual_clock clock;  // before node, which keeps a reference to it
  test_node node;
  // What deliver() calls; the real dispatcher unless a test swaps it.
  std::function<void(msg_context&, const msg_header&, queue&)> dispatch;
};

// Gives every node of the mesh the real link handlers (link settings,
// announcement) and the real dispatcher behind its recording one.
inline void use_message_handlers(mesh& m) {
  for (int i = 0; i < m.size(); i++) {
    install_link_handlers(*m.node(i).ctx);
    m.node(i).on_dispatch = dispatch_message;
  }
}

}  // namespace msgtest
