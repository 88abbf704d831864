// The web console of a running node: the profile keys, the snapshot the
// main thread publishes every 250 ms, and the HTTP server that shows it.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "console/actions.h"
#include "console/client.h"
#include "console/console_config.h"
#include "console/publisher.h"
#include "console/snapshot.h"

struct node;
class web_server;

class web_console {
 public:
  // Reads the profile keys and starts serving. Null when webport is 0, a
  // key is bad or the address cannot be bound (logged at level 3: the
  // node runs on without a console).
  static std::unique_ptr<web_console> start(node& n);
  ~web_console();
  web_console(const web_console&) = delete;
  web_console& operator=(const web_console&) = delete;

  // Main thread, once per tick: the queued actions, then the snapshot
  // (at once when the client's state changed).
  void tick(node& n) {
    const bool changed = client_.tick(n);
    publisher_.tick(n, changed, &client_.state());
  }
  // Main thread, at shutdown: unhooks the client from the node.
  void detach(node& n) { client_.detach(n); }
  void add_log_line(int level, const std::string& line) { publisher_.add_log_line(level, line); }
  const console_config& config() const { return config_; }

 private:
  web_console();

  console_config config_;
  snapshot_slot slot_;
  console_publisher publisher_;
  action_queue actions_;
  console_client client_;
  std::unique_ptr<web_server> server_;
};

// Starts a console when the profile asks for one and hooks it into the
// node's tick, log and shutdown. For kestasrv_main's attach.
void attach_web_console(node& n);
