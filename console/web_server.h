// The console's HTTP side: a thread a connection (guarded_http) serving the
// pages, the status as JSON and the metrics, each from the newest published snapshot.
// It never reaches into the node; the snapshot slot is all it shares.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "console/actions.h"
#include "console/http_limits.h"
#include "console/snapshot.h"
#include "console/uploads.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

class clock_source;
class guarded_http;

class web_server {
 public:
  // clock times the requests; it is read from the HTTP threads.
  web_server(std::string token, const snapshot_slot& slot, action_queue& actions, clock_source& clock,
             const http_limits& limits = http_limits{});
  // Stops serving and joins the threads.
  ~web_server();
  web_server(const web_server&) = delete;
  web_server& operator=(const web_server&) = delete;

  // Binds the listening socket (on the caller's thread, so a failure is
  // known at once). False when the address cannot be had.
  bool bind(const std::string& host, uint16_t port);
  // Takes files from the browser into dir (call before start).
  void enable_uploads(const std::string& dir, uint64_t max_bytes);
  // Serves on a thread of its own until stop.
  void start();
  void stop();
  // Connections being served now.
  size_t connections() const;

 private:
  void routes();
  void client_routes();
  void file_routes();
  void event_routes();
  void upload_routes();
  // Whether the request carries the token in its Authorization header;
  // otherwise the answer is already a 401. Another site can make a browser
  // send a request, but never with this header.
  bool admit(const httplib::Request& req, httplib::Response& res) const;
  // The newest snapshot, or null with a 503 answer.
  std::shared_ptr<const console_snapshot> snapshot(httplib::Response& res) const;

  std::string token_;
  const snapshot_slot& slot_;
  action_queue& actions_;
  std::atomic<int> event_streams_{0};      // open GET /api/events streams
  std::unique_ptr<upload_store> uploads_;  // null: uploads off
  uint64_t upload_max_ = 0;
  std::unique_ptr<httplib::Server> http_;
  guarded_http* guard_;  // http_ itself, for what only it does
  std::thread thread_;
};
