// Nodes with a real listener on loopback, driven through admission_step in
// one thread with one manual clock, for the admission and load tests.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <vector>
#ifdef _WIN32
#include <windows.h>
#endif

#include "crypto/blowfish.h"
#include "net/admission.h"
#include "net/connection.h"
#include "net/listen.h"
#include "net/net_context.h"
#include "tests/net/net_test_util.h"

namespace admission_test {

// One node: its context, its captured log, and optionally a listener on an
// ephemeral port.
struct test_node {
  test_node(manual_clock& clock, const net_test::node_options& o)
      : ctx(net_test::make_test_node(clock, o)), log(*ctx) {
    ctx->hooks.pending_dropped = [this](const connection& c) { dropped.push_back(c.close_reason); };
  }
  void listen() {
    ctx->listener = std::make_unique<C_Listen>(*ctx, 0);
    ASSERT_TRUE(ctx->listener->listening());
    ctx->listen_port = ctx->listener->bound_port();
  }
  // Lets direct_connect reach loopback: with the access list in force the
  // address policy leaves the decision to the (empty) list.
  void allow_loopback_dial() { ctx->prof.ac_use = 1; }
  void dial(const test_node& to) { direct_connect(*ctx, net_test::loopback_address(), to.ctx->listen_port); }
  void set(const char* key, int value) { ctx->settings->set_string(key, std::to_string(value).c_str()); }
  // What this node's log calls `other` when it names the peer.
  std::string long_name_of(const test_node& other, const char* trusted_as) const {
    std::string hex = net_test::hash_hex(other.ctx->own_key_hash);
    return *trusted_as ? std::string(trusted_as) + " (" + hex + ")" : hex;
  }
  size_t pending() const { return ctx->pending_links.size(); }
  size_t admitted() const { return ctx->admitted_links.size(); }

  std::unique_ptr<net_context> ctx;
  net_test::log_capture log;
  // close_reason of every pending link admission gave up, in order.
  std::vector<int32_t> dropped;
};

// Runs admission_step on every node until done() holds; bounded, never
// waits on the wall clock (loopback delivers at once).
template <class Done>
bool drive(std::initializer_list<test_node*> nodes, Done done, int max_rounds = 5000) {
  for (int i = 0; i < max_rounds; ++i) {
    if (done()) return true;
    for (test_node* n : nodes) admission_step(*n->ctx);
  }
  return done();
}

inline std::vector<uint8_t> random_bytes(std::mt19937& gen, size_t n) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(gen());
  return v;
}

// A plain-mode hello that names `hash` as the sender's key: R, then the
// hash and 4 random bytes under a cipher keyed with R. Anyone can write one;
// only the key's owner can use the session block that comes back.
inline std::vector<uint8_t> forged_hello(const uint8_t hash[20], std::mt19937& gen) {
  std::vector<uint8_t> h = random_bytes(gen, HS_HELLO_LEN);
  uint8_t body[24];
  std::memcpy(body, hash, 20);
  for (int i = 20; i < 24; ++i) body[i] = uint8_t(gen());
  C_Blowfish bf;
  bf.set_key(h.data(), 16);
  bf.encrypt_ecb(body, sizeof body);
  std::memcpy(h.data() + 16, body, sizeof body);
  return h;
}

// Descriptors open in this process (sockets included).
#ifdef _WIN32
// Windows: the handles of the process (sockets are handles there).
inline int open_fds() {
  DWORD n = 0;
  return GetProcessHandleCount(GetCurrentProcess(), &n) ? int(n) : -1;
}
#else
inline int open_fds() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}
#endif

}  // namespace admission_test
