/*
 * Builds the console and ties its life to the node's hooks. start loads the configuration,
 * publishes a first snapshot, binds, and only then attaches the client and serves, so a failed
 * bind leaves no client to detach. Afterwards the node's tick drives the console until the
 * stopping hook takes it down.
 */
#include "console/web_console.h"

#include "console/web_server.h"
#include "core/node.h"

std::unique_ptr<web_console> web_console::start(node& n) {
  std::unique_ptr<web_console> c(new web_console());
  if (!console_config_load(n, c->config_)) return nullptr;
  const console_config& cfg = c->config_;
  c->publisher_.tick(n, true, &c->client_.state());  // the first request already finds a status
  c->server_ = std::make_unique<web_server>(cfg.token, c->slot_, c->actions_, n.clock);
  if (!cfg.upload_dir.empty()) {
    c->server_->enable_uploads(cfg.upload_dir, cfg.upload_max);
    n.log.write(LOG_CONSOLE, "web console: files from the browser go to %s (up to %u MiB each)",
                log_safe_text(cfg.upload_dir.c_str()).c_str(), unsigned(cfg.upload_max >> 20));
  }
  if (!c->server_->bind(cfg.bind, cfg.port)) {
    n.log.write(LOG_ERROR, "web console: cannot listen on %s:%u; the server runs on without it", cfg.bind.c_str(),
                unsigned(cfg.port));
    return nullptr;
  }
  c->client_.attach(n);
  c->server_->start();
  n.log.write(LOG_CONSOLE, "web console on http://%s:%u/", cfg.bind.c_str(), unsigned(cfg.port));
  return c;
}

web_console::web_console() : publisher_(slot_), client_(actions_) {}

// The HTTP threads use slot_ and actions_, so the server is stopped and joined before those
// members go.
web_console::~web_console() { server_.reset(); }

void attach_web_console(node& n) {
  std::shared_ptr<web_console> console = web_console::start(n);
  if (!console) return;
  n.log.tap_level = CONSOLE_LOG_LEVEL;
  n.log.tap = [c = console.get()](int level, const std::string& line) { c->add_log_line(level, line); };
  // This hook holds the owning pointer; the other two capture a raw one and depend on it.
  n.node_ext.after_tick = [console](node& nd) { console->tick(nd); };
  n.node_ext.stopping = [c = console.get()](node& nd) {
    // Detaching and clearing the tap come first, while c is still alive.
    c->detach(nd);
    nd.log.tap = nullptr;
    nd.log.tap_level = 0;
    // Dropping the hook drops the last owner: the server stops here, before
    // the node it reported on goes away.
    nd.node_ext.after_tick = nullptr;
  };
}
