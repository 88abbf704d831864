// Two files-layer nodes in one process, linked over real loopback TCP after
// a full handshake, driven from one thread with a manual clock. Node 0
// ("server") runs the real dispatcher; node 1 ("client") records what its
// link list dispatches to it.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "files/files_context.h"
#include "msg/header.h"
#include "platform/clock.h"

namespace filestest {

struct log_line {
  int level;
  std::string text;  // after the time stamp
};

struct received {
  uint32_t type;
  uint8_t guid[16];
  std::string payload;
};

class linked_nodes {
 public:
  // Both nodes keyed (1024-bit keys made once per program) and trusting
  // each other, generators seeded, logs captured at threshold 9.
  linked_nodes();
  ~linked_nodes();
  linked_nodes(const linked_nodes&) = delete;
  linked_nodes& operator=(const linked_nodes&) = delete;

  // Dials the server from the client and runs admission until both hold
  // the link. False when the handshake did not complete.
  [[nodiscard]] bool link();
  // Runs both link lists once per pass (clock +1 ms per pass).
  void run(int passes);

  files_context& server() { return *nodes_[0]; }
  files_context& client() { return *nodes_[1]; }
  // What the client's dispatcher saw, in arrival order.
  std::vector<received> client_got;
  std::vector<log_line> server_lines, client_lines;
  manual_clock clock;

 private:
  std::unique_ptr<files_context> nodes_[2];
};

}  // namespace filestest
