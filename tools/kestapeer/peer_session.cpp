#include "tools/kestapeer/peer_session.h"

#include <cstring>

#include "common/hex.h"
#include "common/wipe.h"
#include "core/key_password.h"
#include "core/layer_steps.h"
#include "crypto/keystore.h"
#include "msg/chat.h"
#include "msg/dispatch.h"
#include "msg/payload_view.h"
#include "msg/queue.h"
#include "msg/queuelist.h"
#include "msg/search_reply.h"
#include "net/admission.h"
#include "net/connection.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/file.h"
#include "platform/net_startup.h"
#include "platform/os_error.h"
#include "platform/signals.h"

namespace {

// A link that is not up after this long has failed; the connection's own
// handshake limit (20 s) usually ends it first.
constexpr uint32_t kLinkLimitMs = 30000;
// After the command, the last messages get this long to leave.
constexpr uint32_t kDrainLimitMs = 3000;
constexpr size_t kRecentLines = 12;

// The text after the log line's time stamp.
std::string message_of(const std::string& line) {
  size_t p = line.find("> ");
  return p == std::string::npos ? line : line.substr(p + 2);
}

}  // namespace

void peer_command::wait_over(peer_session& s) {
  s.fail("no answer within " + std::to_string(s.opts().wait_seconds) + " s");
}

peer_session::peer_session(clock_source& clock, const peer_options& o, FILE* out, FILE* err)
    : clock_(clock), opts_(o), out_(out), err_(err) {
  err_tty_ = err == stderr && stderr_is_terminal();
}

peer_session::~peer_session() { shutdown(); }

void peer_session::shutdown() {
  cmd_ = nullptr;
  if (node_) node_shutdown(*node_);
  restore_signal_handlers();
}

void peer_session::fail(const std::string& reason) {
  if (done_ && status_ != PEER_OK) return;  // the first reason stands
  done_ = true;
  status_ = PEER_FAIL;
  clear_waiting();
  std::fprintf(err_, "kestapeer: %s\n", reason.c_str());
  std::fflush(err_);
}

uint32_t peer_session::elapsed_ms() const { return clock_.tick_ms() - start_tick_; }

void peer_session::restart_wait() { wait_tick_ = clock_.tick_ms(); }

void peer_session::show_waiting() {
  if (!err_tty_ || done_) return;
  const uint32_t waited = clock_.tick_ms() - wait_tick_;
  const int left = waited >= wait_ms() ? 0 : int((wait_ms() - waited + 999) / 1000);
  if (left == waiting_shown_) return;
  waiting_shown_ = left;
  std::fprintf(err_, "\rwaiting for answers: %d s left (Ctrl+C stops) ", left);
  std::fflush(err_);
}

void peer_session::clear_waiting() {
  if (waiting_shown_ < 0) return;
  waiting_shown_ = -1;
  std::fputs("\r\033[K", err_);
  std::fflush(err_);
}

void peer_session::print(const std::string& line) {
  clear_waiting();
  std::fputs(line.c_str(), out_);
  std::fputc('\n', out_);
  std::fflush(out_);
}

const connection* peer_session::server_link() const {
  if (!node_ || !node_->links) return nullptr;
  const queue* q = node_->links->link(0);
  return q ? q->conn() : nullptr;
}

std::string peer_session::server_text() const { return opts_.host + ":" + std::to_string(opts_.port); }

bool peer_session::start_node() {
  node_ = std::make_unique<node>(clock_);
  node& n = *node_;
  std::string dir = opts_.dir;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  if (!is_directory(dir)) {
    fail(dir + ": no such node folder");
    return false;
  }
  n.program_dir = dir;
  n.ini_path = dir + "kestasrv.ini";
  n.profile_base = dir + "default";

  // The node's log goes where the operator asked; its lines are also kept
  // so that a refused link can be explained in one line.
  n.log.close();
  if (opts_.verbose > 0) n.log.use_stderr();
  if (!opts_.log_file.empty() && !n.log.open_file(opts_.log_file)) {
    fail(opts_.log_file + ": cannot open the log file");
    return false;
  }
  n.log.flush_each_line = true;
  n.log.sink = [this](int level, const std::string& line) {
    if (level > LOG_INFORM) return;
    recent_lines_.push_back(message_of(line));
    if (recent_lines_.size() > kRecentLines) recent_lines_.erase(recent_lines_.begin());
  };
  n.log.threshold = opts_.verbose > 1 ? LOG_DEBUG : LOG_INFORM;
  // The key prompt of the key store reads standard input through the log;
  // this tool asks itself, so the store never prompts.
  n.read_password = [](std::string&) { return false; };

  if (!step_seed_random(n)) {
    fail("no random seed in " + n.ini_path + " (kestakey init " + dir + " makes one)");
    return false;
  }
  if (int e = sockets_startup(); e != 0) {
    fail("cannot start the sockets layer: " + os_error_text(e));
    return false;
  }
  n.sockets_started = true;

  profile_load(n);
  // A short-lived peer neither listens nor relays unless asked; the
  // profile file itself is left as it is.
  if (!opts_.listen) n.prof.route = 0;
  if (opts_.fast) n.prof.fastlinks = 1;
  // It links to the one server it was given, never to the profile's list.
  n.mesh.entries.clear();
  n.log.threshold = opts_.verbose > 1 ? LOG_DEBUG : LOG_INFORM;
  if (!opts_.nick.empty()) n.prof.nick = opts_.nick;
  if (n.prof.nick.empty()) n.prof.nick = std::string("kestapeer-") + std::string(n.prof.client_id_text, 8);

  step_sharedb_startup(n);
  if (!load_key()) return false;

  // The wrapped dispatcher must be in place before the services start, so
  // that the link list is created with it.
  // Why admission gave up the link to the server, for the one-line reason.
  n.hooks.pending_dropped = [this](const connection& c) {
    dropped_reason_ = c.close_reason;
    dropped_stage_ = c.handshake_stage();
    dropped_key_ = hex_string(c.peer_key_hash, 20);
  };
  n.links = std::make_unique<queuelist>(
      n, [this](msg_context&, const msg_header& m, queue& q) { on_dispatch(m, q); }, QUEUELIST_MAX_TTL);
  step_start_services(n);
  // No periodic key announcement from a peer that lives for one command;
  // the keys command announces on purpose.
  n.next_key_broadcast_time = UINT32_MAX;
  return true;
}

bool peer_session::load_key() {
  node& n = *node_;
  const std::string path = n.profile_base + ".pr4";
  if (!file_exists(path)) {
    fail("no private key " + path + " (kestakey init " + n.program_dir + " makes one)");
    return false;
  }
  std::string password;
  bool have = false;
  std::string source;
  if (!opts_.password_file.empty()) {
    if (int e = read_password_file(opts_.password_file, password); e != 0) {
      fail(opts_.password_file + ": " + os_error_text(e));
      return false;
    }
    have = true;
    source = opts_.password_file;
  } else {
    // The same sources as the server: a credential, keypassfile, keypass.
    key_password kp;
    find_key_password(*n.settings, n.program_dir, kp);
    if (!kp.problem.empty()) std::fprintf(err_, "kestapeer: %s\n", kp.problem.c_str());
    if (kp.given) {
      password = kp.text;
      have = true;
      source = kp.source;
    }
  }
  // A key made without a password opens before anything is asked.
  int r = load_private_key(n, have ? password.c_str() : "");
  if (r == PK_READ_WRONG_PASSWORD && !have && stdin_is_terminal()) {
    char buf[256];
    std::fprintf(err_, "Password for %s: ", path.c_str());
    std::fflush(err_);
    bool ok = read_password_line(buf, sizeof buf, true);
    std::fputc('\n', err_);
    password = ok ? buf : "";
    secure_wipe(buf, sizeof buf);
    have = ok;
    source = "the terminal";
    if (ok) r = load_private_key(n, password.c_str());
  }
  secure_wipe(password.data(), password.size());
  if (r == PK_READ_OK) return true;
  if (r == PK_READ_WRONG_PASSWORD)
    fail(have ? "wrong password for " + path + " (from " + source + ")"
              : path + " needs a password: --password-file FILE, keypassfile in the profile, or storepass=1 and "
                       "keypass");
  else
    fail("cannot read the private key " + path);
  return false;
}

void peer_session::dial() {
  node& n = *node_;
  // As a direct link is opened, but to the host the operator named, so
  // none of the address policy's refusals (loopback, private) apply.
  auto c = std::make_unique<connection>(n);
  c->open_outgoing(opts_.host.c_str(), opts_.port, n.resolver.get());
  (void)c->send_bytes(LINK_CHECK_VALUE, int(LINK_CHECK_LEN));
  n.pending_links.push_back(std::move(c));
}

void peer_session::watch_pending() {
  if (node_->pending_links.empty()) return;
  const connection& c = *node_->pending_links.front();
  last_state_ = c.state;
  last_stage_ = c.handshake_stage();
}

namespace {

// Why a server closes a link that passed the handshake.
std::string one_per_key_text() {
  return "the server closed the link after the handshake (is another link with this peer's key up? the server "
         "admits one link per key)";
}

}  // namespace

std::string peer_session::recent_line_with(const std::string& part) const {
  for (auto it = recent_lines_.rbegin(); it != recent_lines_.rend(); ++it)
    if (it->find(part) != std::string::npos) return *it;
  return "";
}

std::string peer_session::refused_reason() const {
  const std::string where = server_text();
  switch (dropped_reason_) {
    case CLOSE_NETWORK_MISMATCH:
      return "link to " + where +
             " refused: the server is of another network (do the networkname and presharedkey settings match?)";
    case CLOSE_UNTRUSTED_KEY:
      return "link to " + where + " refused: this peer does not trust the server's key (" + dropped_key_ +
             "); kestakey trust adds it";
    case CLOSE_CANNOT_RESOLVE:
      return "cannot resolve " + opts_.host;
    case CLOSE_ACCESS_LIST:
      return "link to " + where + " refused by this peer's access list";
    case CLOSE_CANNOT_CONNECT:
      return "cannot connect to " + where + " (refused or unreachable: is the server running there?)";
    case CLOSE_TIMEOUT:
      return "time-out: the handshake with " + where + " did not finish within " +
             std::to_string(CONN_HANDSHAKE_LIMIT_MS / 1000) + " s";
    case CLOSE_HANDSHAKE_FAILED:
      return "link to " + where +
             " refused: the server's handshake did not check out (does the server hold the key this peer trusts "
             "for it?)";
    case CLOSE_PEER_CLOSED:
    case CLOSE_IO_ERROR:
      if (dropped_stage_ >= 4) return "link to " + where + " refused: " + one_per_key_text();
      return "link to " + where +
             " refused: the server closed it during the handshake (does it trust this peer's key? do the "
             "networkname and presharedkey settings match? is it too busy?)";
    default:
      break;
  }
  // Admitted here and closed by the server within the same tick: it
  // refused the link after the handshake.
  if (last_state_ == CONN_OPEN && last_stage_ >= 4) return "link to " + where + " refused: " + one_per_key_text();
  if (last_state_ == CONN_CONNECTING) return "cannot connect to " + where;
  return "link to " + where + " failed (" + close_reason_name(dropped_reason_) + ")";
}

void peer_session::record(const msg_header& m) {
  node& n = *node_;
  const payload_view v = payload_bytes(m);
  if (m.type == MSG_LINK_CAPS && !report_.caps_seen) {
    report_.caps_seen = true;
    report_.caps = linkcaps_decode(v.data, v.len);
  } else if (m.type == MSG_PING) {
    ping_info p;
    if (ping_decode(v.data, v.len, p)) report_.pings.push_back(p);
  } else if (m.type == MSG_SEARCH_REPLY && n.node_state.user_search_sent &&
             std::memcmp(m.guid, n.node_state.last_user_search_guid, 16) == 0) {
    auto r = std::make_unique<searchreply>();
    r->parse(n.log, v.data, v.len);
    for (int i = 0; i < r->numitems; i++) {
      const searchreply_item& it = r->items[i];
      if (it.id != SEARCHREPLY_ENTRY_ID || std::strcmp(it.meta, SEARCHREPLY_META_NODE) != 0) continue;
      peer_link_report::node_seen s;
      std::memcpy(s.client_id, r->client_id, 16);
      s.speed = r->speed;
      s.name = it.name;
      s.files = it.size_low;
      s.total_mb = it.size_high;
      s.newest = it.mtime;
      report_.nodes.push_back(s);
    }
  }
}

void peer_session::on_dispatch(const msg_header& m, queue& arriving) {
  node& n = *node_;
  record(m);
  bool pass = cmd_ ? cmd_->observe(*this, m, arriving) : true;
  if (m.type == MSG_CHAT) {
    // A chat to this peer is an answer to its command. Handing it to the
    // dispatcher would auto-reply to the answer, and the server would
    // auto-reply to that in turn, for as long as the link lasts.
    const payload_view v = payload_bytes(m);
    chat_message c = chat_decode(v.data, v.len);
    if (is_addressed_to_me(n, c)) pass = false;
  }
  if (!pass) return;
  dispatch_message(n, m, arriving);
  if (cmd_) cmd_->after_dispatch(*this, m);
}

void peer_session::drain() {
  node& n = *node_;
  cmd_ = nullptr;
  uint32_t t0 = clock_.tick_ms();
  int quiet = 0;
  while (clock_.tick_ms() - t0 < kDrainLimitMs && n.links && n.links->link_count() > 0) {
    bool empty = true;
    for (int i = 0; i < n.links->link_count(); i++) {
      const queue* q = n.links->link(i);
      if (q->count() > 0 || (q->conn() && q->conn()->tx_pending > 0)) empty = false;
    }
    // A few more ticks once everything left: the server reads what we sent
    // before our socket closes (a close with unread input resets the link).
    if (empty && ++quiet > 3) break;
    main_tick(n);
    node_rest_of_tick(n);
  }
}

int peer_session::run(peer_command& cmd) {
  (void)install_signal_handlers();
  if (!start_node()) {
    shutdown();
    return PEER_FAIL;
  }
  cmd_ = &cmd;
  cmd.prepare(*this);
  if (done_) {
    shutdown();
    return status_;
  }

  node& n = *node_;
  dial();
  const uint32_t dial_tick = clock_.tick_ms();
  bool linked = false;
  while (!done_) {
    (void)take_signal(g_reload_signal);
    if (take_signal(g_exit_signal)) {
      cmd.interrupted(*this);
      fail("interrupted");
      break;
    }
    watch_pending();
    main_tick(n);
    if (!linked) {
      if (n.links->link_count() > 0) {
        linked = true;
        start_tick_ = wait_tick_ = clock_.tick_ms();
        cmd.start(*this);
      } else if (n.pending_links.empty()) {
        fail(refused_reason());
      } else if (clock_.tick_ms() - dial_tick >= kLinkLimitMs) {
        fail("time-out: no link to " + server_text() + " within " + std::to_string(kLinkLimitMs / 1000) + " s");
      }
    } else if (n.links->link_count() == 0) {
      fail(report_.caps_seen ? std::string("the server closed the link") : one_per_key_text());
    } else {
      cmd.tick(*this);
      if (!cmd.shows_progress()) show_waiting();
      if (!done_ && clock_.tick_ms() - wait_tick_ >= wait_ms()) cmd.wait_over(*this);
    }
    if (done_) break;
    node_rest_of_tick(n);
  }
  clear_waiting();
  if (linked) drain();
  cmd_ = nullptr;
  cmd.before_shutdown(*this);
  shutdown();
  return status_;
}
