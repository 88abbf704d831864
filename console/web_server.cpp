#include "console/web_server.h"

#include <httplib.h>

#include <chrono>
#include <utility>

#include "console/auth.h"
#include "console/guarded_http.h"
#include "console/render.h"
#include "console/web_assets.h"

web_server::web_server(std::string token, const snapshot_slot& slot, action_queue& actions, clock_source& clock,
                       const http_limits& limits)
    : token_(std::move(token)), slot_(slot), actions_(actions) {
  http_limits with_token = limits;
  with_token.token = token_;
  auto guarded = std::make_unique<guarded_http>(clock, with_token);
  guard_ = guarded.get();
  http_ = std::move(guarded);
  // An answer's head and body go out as separate writes: without this each
  // request of an upload waits out the peer's delayed acknowledgement.
  http_->set_tcp_nodelay(true);
  // A signed file link stands in a URL: keep it out of referrers and
  // caches, and keep the pages out of other sites' frames.
  http_->set_default_headers({{"Cache-Control", "no-store"},
                              {"X-Content-Type-Options", "nosniff"},
                              {"Referrer-Policy", "no-referrer"},
                              {"Content-Security-Policy",
                               "default-src 'self'; style-src 'self' 'unsafe-inline'; frame-ancestors 'none'"}});
  routes();
  client_routes();
  file_routes();
  event_routes();
  upload_routes();
}

web_server::~web_server() { stop(); }

// Must succeed before start, whose thread only accepts on the socket bound here.
bool web_server::bind(const std::string& host, uint16_t port) { return http_->bind_to_port(host, port); }

void web_server::start() {
  thread_ = std::thread([this] { (void)http_->listen_after_bind(); });
  // A stop before the loop runs would be missed and the join would hang,
  // so start returns only once the server is serving (bounded: 5 s).
  for (int i = 0; i < 5000 && !http_->is_running(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void web_server::stop() {
  if (!thread_.joinable()) return;
  slot_.wake_all();  // event streams end instead of waiting for the next change
  http_->stop();
  thread_.join();
  guard_->stop_connections();
}

size_t web_server::connections() const { return guard_->connections(); }

bool web_server::admit(const httplib::Request& req, httplib::Response& res) const {
  if (request_auth(token_, req.get_header_value("Authorization"))) return true;
  res.status = 401;
  res.set_header("WWW-Authenticate", "Bearer realm=\"kestasrv\"");
  res.set_content("{\"error\":\"this request needs the console's token in the Authorization header\"}",
                  "application/json");
  return false;
}

std::shared_ptr<const console_snapshot> web_server::snapshot(httplib::Response& res) const {
  // The shared pointer keeps this snapshot alive while it is rendered, even if the main thread
  // publishes a newer one meanwhile.
  std::shared_ptr<const console_snapshot> s = slot_.current();
  if (!s) {
    res.status = 503;
    res.set_content("the node has not published its status yet\n", "text/plain");
  }
  return s;
}

void web_server::routes() {
  auto allowed = [this](const httplib::Request& req, httplib::Response& res) { return admit(req, res); };
  auto with_snapshot = [this](httplib::Response& res) { return snapshot(res); };

  // The page and its files hold no secret and need no token: the page asks
  // for the token and keeps it in the tab's own storage.
  auto asset = [](const std::string& path, httplib::Response& res) {
    const web_asset* a = web_asset_at(path);
    if (!a) {
      res.status = 404;
      return;
    }
    res.set_content(a->data, a->size, a->type);
  };
  http_->Get("/", [asset](const httplib::Request&, httplib::Response& res) { asset("/index.html", res); });
  http_->Get(R"(/([a-z0-9_-]{1,40}\.(?:js|css|svg|html)))", [asset](const httplib::Request& req, httplib::Response& res) {
    asset("/" + std::string(req.matches[1]), res);
  });
  http_->Get("/api/status", [allowed, with_snapshot](const httplib::Request& req, httplib::Response& res) {
    if (!allowed(req, res)) return;
    if (auto s = with_snapshot(res)) res.set_content(status_json(*s), "application/json");
  });
  http_->Get("/metrics", [allowed, with_snapshot](const httplib::Request& req, httplib::Response& res) {
    if (!allowed(req, res)) return;
    if (auto s = with_snapshot(res)) res.set_content(status_metrics(*s), "text/plain; version=0.0.4; charset=utf-8");
  });
}
