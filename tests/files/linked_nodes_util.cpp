/*
 * Builds two nodes that trust each other and joins them over loopback TCP, with the caller's
 * thread doing the work. The constructor sets up keys, logs and dispatchers, link() steps
 * admission on both sides until each holds the connection, and run() then drives the link lists.
 * Call link() before run(). Both nodes share one manual clock.
 */
#include "tests/files/linked_nodes.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "crypto/keystore.h"
#include "msg/dispatch.h"
#include "msg/queuelist.h"
#include "net/admission.h"
#include "net/connection.h"
#include "net/listen.h"
#include "tests/msg/node_fixture.h"

namespace filestest {

namespace {

// Cuts at the first "> " only, so "12:00> a > b" gives "a > b".
std::string strip_stamp(const std::string& line) {
  size_t p = line.find("> ");
  return p == std::string::npos ? line : line.substr(p + 2);
}

}  // namespace

linked_nodes::linked_nodes() {
  for (int i = 0; i < 2; i++) {
    auto c = std::make_unique<files_context>(clock);
    c->log.close();
    c->log.threshold = 9;
    std::vector<log_line>& lines = i == 0 ? server_lines : client_lines;
    c->log.sink = [&lines](int level, const std::string& l) { lines.push_back({level, strip_stamp(l)}); };
    c->rng.bytes_needed = 0;
    // Fixed seeds, 4200 and 4201, give repeatable but different generator states.
    std::mt19937 gen(4200u + unsigned(i));
    for (auto& b : c->rng.state) b = uint8_t(gen());
    c->own_private_key = msgtest::cached_key(1024, i);
    private_key_hash(c->own_private_key, c->own_key_hash);
    auto e = std::make_unique<public_key_entry>();
    e->key = msgtest::public_part(msgtest::cached_key(1024, 1 - i));
    key_hash(e->key, e->key_hash);
    std::snprintf(e->name, sizeof e->name, "%s", i == 0 ? "client" : "server");
    c->trusted_keys.push_back(std::move(e));
    nodes_[i] = std::move(c);
  }
  install_message_handlers(server());
  client().links = std::make_unique<queuelist>(
      client(),
      [this](msg_context&, const msg_header& m, queue&) {
        received r;
        r.type = m.type;
        std::memcpy(r.guid, m.guid, 16);
        // A message without a payload is recorded with an empty string.
        if (m.payload) r.payload.assign(reinterpret_cast<const char*>(m.payload->data), m.length);
        client_got.push_back(std::move(r));
      },
      QUEUELIST_MAX_TTL);
}

linked_nodes::~linked_nodes() {
  // The contexts log into vectors of this object.
  nodes_[1].reset();
  nodes_[0].reset();
}

bool linked_nodes::link() {
  files_context& s = server();
  files_context& c = client();
  // Port 0 lets the system pick a free port, read back through bound_port() below.
  if (!s.listener) s.listener = std::make_unique<C_Listen>(s, 0);
  if (!s.listener->listening()) return false;
  auto conn = std::make_unique<connection>(c);
  conn->open_outgoing("127.0.0.1", s.listener->bound_port(), nullptr);
  (void)conn->send_bytes(LINK_CHECK_VALUE, int(LINK_CHECK_LEN));
  c.pending_links.push_back(std::move(conn));
  // Gives up after 5000 passes, which is 5 seconds on the manual clock.
  for (int i = 0; i < 5000; i++) {
    admission_step(c);
    admission_step(s);
    if (c.links->link_count() == 1 && s.links->link_count() == 1) return true;
    clock.advance_ms(1);
  }
  return false;
}

// The clock moves after both lists have run, so both see the same time within a pass.
void linked_nodes::run(int passes) {
  for (int p = 0; p < passes; p++) {
    server().links->run(1);
    client().links->run(1);
    clock.advance_ms(1);
  }
}

}  // namespace filestest
