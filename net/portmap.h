// portmap=1: the listening port mapped on the home router. A worker thread
// owns the router mapper and does the blocking calls; the main thread posts
// requests to it and takes its answers from a mailbox, so the worker never
// sees node state. The main thread asks at start-up and again before each
// lease ends, waits at most PORTMAP_TIMEOUT_MS for an answer before it logs
// that it runs unmapped, announces the mapped address in its pings and
// removes the mapping at shutdown.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/port_mapper.h"

struct net_context;

inline constexpr int PORTMAP_TIMEOUT_MS = 5000;
inline constexpr uint32_t PORTMAP_LEASE_S = 3600;
// After a failure or no answer, the next try.
inline constexpr uint32_t PORTMAP_RETRY_MS = 300000;
// A mapping without an end is asked for again this often, in case the router restarted.
inline constexpr uint32_t PORTMAP_REFRESH_MS = 1800000;

struct portmap_answer {
  bool unmap = false;
  port_mapping mapping;  // for a map request
  bool removed = false;  // for an unmap request
  std::string error;
};

class C_PortMapWorker {
 public:
  using mapper_factory = std::function<std::unique_ptr<port_mapper>()>;
  // Starts the worker, which makes its mapper with make (on its own thread).
  explicit C_PortMapWorker(mapper_factory make);
  // Stops the worker after its current call and waits for it.
  ~C_PortMapWorker();
  C_PortMapWorker(const C_PortMapWorker&) = delete;
  C_PortMapWorker& operator=(const C_PortMapWorker&) = delete;

  void ask_map(uint16_t port, uint32_t lease_s);
  void ask_unmap();
  // Never blocks: true with the oldest answer not yet taken.
  bool poll(portmap_answer& out);
  // Blocks at most ms (shutdown only).
  bool wait(portmap_answer& out, int ms);

 private:
  struct request {
    bool unmap;
    uint16_t port;
    uint32_t lease_s;
  };
  void run(mapper_factory make);

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable answered_;
  std::deque<request> requests_;
  std::deque<portmap_answer> answers_;
  bool stop_ = false;
  std::thread worker_;
};

// The main thread's side, kept in the node's links context.
struct portmap_state {
  std::unique_ptr<C_PortMapWorker> worker;
  bool asking = false;       // a map request is out
  bool late = false;         // ... and its 5 s have passed (logged)
  uint32_t asked_at = 0;     // ms tick
  uint32_t next_at = 0;      // ms tick of the next request
  bool mapped = false;
  port_mapping mapping;
  // Set when the announced address changed; the node pings at once.
  bool announce = false;
};

// Starts the worker and asks for the first mapping when portmap is on and
// the node listens. make empty: the router mapper.
void portmap_start(net_context& ctx, C_PortMapWorker::mapper_factory make = {});
// One tick: takes answers, logs the 5 s time-out, renews when due.
void portmap_step(net_context& ctx);
// Removes the mapping (waiting at most PORTMAP_TIMEOUT_MS) and stops the worker.
void portmap_stop(net_context& ctx);
