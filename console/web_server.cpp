#include "console/web_server.h"

#include <httplib.h>

#include <chrono>
#include <utility>

#include "console/auth.h"
#include "console/guarded_http.h"
#include "console/pages.h"
#include "console/render.h"

namespace {

constexpr const char* kHtml = "text/html; charset=utf-8";

}  // namespace

web_server::web_server(std::string token, const snapshot_slot& slot, action_queue& actions, clock_source& clock,
                       const http_limits& limits)
    : token_(std::move(token)), slot_(slot), actions_(actions) {
  auto guarded = std::make_unique<guarded_http>(clock, limits);
  guard_ = guarded.get();
  http_ = std::move(guarded);
  // The token may stand in a URL once: keep it out of referrers and
  // caches, and keep the pages out of other sites' frames.
  http_->set_default_headers({{"Cache-Control", "no-store"},
                              {"X-Content-Type-Options", "nosniff"},
                              {"Referrer-Policy", "no-referrer"},
                              {"Content-Security-Policy",
                               "default-src 'self'; style-src 'self' 'unsafe-inline'; frame-ancestors 'none'"}});
  routes();
  client_routes();
}

web_server::~web_server() { stop(); }

bool web_server::bind(const std::string& host, uint16_t port) { return http_->bind_to_port(host, port); }

void web_server::start() {
  thread_ = std::thread([this] { (void)http_->listen_after_bind(); });
  // A stop before the loop runs would be missed and the join would hang,
  // so start returns only once the server is serving (bounded: 5 s).
  for (int i = 0; i < 5000 && !http_->is_running(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void web_server::stop() {
  if (!thread_.joinable()) return;
  http_->stop();
  thread_.join();
  guard_->stop_connections();
}

size_t web_server::connections() const { return guard_->connections(); }

bool web_server::admit(const httplib::Request& req, httplib::Response& res, bool header_only, auth_via* via) const {
  const std::string query = req.has_param("token") ? req.get_param_value("token") : std::string();
  auth_via a = request_auth(token_, req.get_header_value("Authorization"), req.get_header_value("Cookie"), query);
  if (via) *via = a;
  if (a == auth_via::header || (a != auth_via::none && !header_only)) return true;
  res.status = 401;
  res.set_header("WWW-Authenticate", "Bearer realm=\"kestasrv\"");
  if (a == auth_via::none) {
    res.set_content(CONSOLE_TOKEN_PAGE, kHtml);
  } else {
    res.set_content("{\"error\":\"this request needs the token in the Authorization header\"}", "application/json");
  }
  return false;
}

std::shared_ptr<const console_snapshot> web_server::snapshot(httplib::Response& res) const {
  std::shared_ptr<const console_snapshot> s = slot_.current();
  if (!s) {
    res.status = 503;
    res.set_content("the node has not published its status yet\n", "text/plain");
  }
  return s;
}

void web_server::routes() {
  auto allowed = [this](const httplib::Request& req, httplib::Response& res, auth_via* via = nullptr) {
    return admit(req, res, false, via);
  };
  auto with_snapshot = [this](httplib::Response& res) { return snapshot(res); };

  http_->Get("/", [this, allowed](const httplib::Request& req, httplib::Response& res) {
    auth_via via = auth_via::none;
    if (!allowed(req, res, &via)) return;
    if (via == auth_via::query) {
      // The cookie carries the token from here on; the address bar loses it.
      res.set_header("Set-Cookie", auth_cookie(token_));
      res.set_redirect("/", 303);
      return;
    }
    res.set_content(CONSOLE_DASHBOARD_HTML, kHtml);
  });
  http_->Get("/app.js", [allowed](const httplib::Request& req, httplib::Response& res) {
    if (allowed(req, res)) res.set_content(CONSOLE_DASHBOARD_JS, "text/javascript; charset=utf-8");
  });
  http_->Get("/app.css", [allowed](const httplib::Request& req, httplib::Response& res) {
    if (allowed(req, res)) res.set_content(CONSOLE_DASHBOARD_CSS, "text/css; charset=utf-8");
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
