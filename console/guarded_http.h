// The console's HTTP server: the library parses requests and runs the
// routes, but every connection is read and written here, on a thread of its
// own, through a request_meter and with deadlines, so that no client can
// make the server hold unbounded bytes, keep a thread past its deadlines, or
// delay a stop. Connections are capped per client address and in all; at a
// cap the connection that has waited longest for its request gives way.
#pragma once
#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "console/http_limits.h"
#include "platform/socket.h"

class clock_source;

class guarded_http final : public httplib::Server {
 public:
  // clock must be safe to read from several threads at once.
  guarded_http(clock_source& clock, const http_limits& limits);
  ~guarded_http() override;

  // Ends every connection and joins their threads. For after stop(), once
  // no more connections are accepted; quick, since every wait watches its
  // socket, which this shuts down.
  void stop_connections();
  // Connections being served now.
  size_t connections();

 private:
  struct connection {
    socket_handle sock;
    std::string address;
    uint16_t port = 0;
    std::atomic<uint32_t> waiting_since{0};  // tick: accepted, or last answer sent
    std::atomic<bool> writing{false};
    bool evicted = false;                    // under mu_
    std::atomic<bool> done{false};
    std::thread thread;
  };
  class metered_stream;

  bool process_and_close_socket(socket_t sock) override;
  void serve(connection& c, socket_t raw);
  // Under mu_: the connection of address (any when null) that gives way to
  // a new one, or null when all are sending an answer.
  connection* victim(const std::string* address);
  void evict(connection& c);

  clock_source& clock_;
  const http_limits limits_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::list<std::unique_ptr<connection>> conns_;
};
