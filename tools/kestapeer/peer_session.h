// One run of the peer tool: a short-lived node started from its own node
// folder, one outgoing link to the server the operator named, the node's
// own main tick every 33 ms (through the clock) until the command is done,
// and an orderly shutdown that lets the last messages leave.
//
// The node's dispatcher is wrapped: every message meant for this node is
// first shown to the command (peer_command::observe) and then handed to
// dispatch_message, so the node behaves like any node while the command
// watches for its answers.
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/node.h"
#include "tools/kestapeer/peer_options.h"
#include "msg/header.h"
#include "msg/link_caps.h"
#include "msg/ping.h"
#include "net/connection.h"

class queue;
class peer_session;

// One command of the tool, driven by the session. Main thread only.
class peer_command {
 public:
  virtual ~peer_command() = default;
  // The node is up, before the link is dialled (get and push prepare here).
  // Fail through the session to stop before linking.
  virtual void prepare(peer_session& s) { (void)s; }
  // The link is up: send what the command sends.
  virtual void start(peer_session& s) = 0;
  // A message meant for this node, before the node's own dispatcher sees
  // it. False keeps it from the dispatcher.
  virtual bool observe(peer_session& s, const msg_header& m, queue& arriving) {
    (void)s, (void)m, (void)arriving;
    return true;
  }
  // The same message after the node's dispatcher dealt with it (when
  // observe let it through).
  virtual void after_dispatch(peer_session& s, const msg_header& m) { (void)s, (void)m; }
  // After every main tick while the link is up.
  virtual void tick(peer_session& s) { (void)s; }
  // --wait seconds have passed since start without the command finishing.
  // The default fails with "no answer within N s".
  virtual void wait_over(peer_session& s);
  // A signal ended the run; the session fails with "interrupted" afterwards.
  virtual void interrupted(peer_session& s) { (void)s; }
  // The run is over and the last messages have left; the node still
  // exists (its downloads too) and is shut down next.
  virtual void before_shutdown(peer_session& s) { (void)s; }
  // Whether the command draws its own progress on the terminal; the others
  // get a line saying how long the session still waits for answers.
  virtual bool shows_progress() const { return false; }
};

// What the server announced to this node on the new link.
struct peer_link_report {
  bool caps_seen = false;
  linkcap_list caps;
  std::vector<ping_info> pings;  // every ping that reached this node, in order
  struct node_seen {
    uint8_t client_id[16];
    uint32_t speed;
    std::string name;
    uint32_t files, total_mb, newest;
  };
  std::vector<node_seen> nodes;  // node entries answering our user search
};

class peer_session {
 public:
  // o must outlive the session; out gets results, err messages and progress.
  peer_session(clock_source& clock, const peer_options& o, FILE* out, FILE* err);
  ~peer_session();
  peer_session(const peer_session&) = delete;
  peer_session& operator=(const peer_session&) = delete;

  // Starts the node, links, runs cmd to its end and shuts down. Returns the
  // exit status; a failure has printed its one-line reason.
  int run(peer_command& cmd);

  // --- for commands ---
  void finish() { done_ = true; }
  // Ends the run with status PEER_FAIL and the reason (one line; printed
  // as "kestapeer: <reason>").
  void fail(const std::string& reason);
  bool finished() const { return done_; }

  // Milliseconds since the link came up (the command's start).
  uint32_t elapsed_ms() const;
  // The --wait of this run in milliseconds.
  uint32_t wait_ms() const { return uint32_t(opts_.wait_seconds) * 1000u; }
  // Sets a new reference for wait_over (push waits from its last request).
  void restart_wait();

  // Prints one line (a line feed is added) of results and flushes.
  void print(const std::string& line);
  // Whether standard error is a terminal (a progress bar instead of lines).
  bool err_is_terminal() const { return err_tty_; }
  FILE* err() const { return err_; }

  node& n() { return *node_; }
  const peer_options& opts() const { return opts_; }
  const peer_link_report& report() const { return report_; }
  // The server's connection (the first link), or nullptr.
  const connection* server_link() const;
  // "HOST:PORT" as dialled.
  std::string server_text() const;
  // The newest recent log line (levels 1..5, text after the time stamp)
  // holding part, or "".
  std::string recent_line_with(const std::string& part) const;

 private:
  bool start_node();
  bool load_key();
  void dial();
  void on_dispatch(const msg_header& m, queue& arriving);
  void record(const msg_header& m);
  void watch_pending();
  std::string refused_reason() const;
  void drain();
  void shutdown();
  // On a terminal: "waiting for answers: N s left", redrawn each second.
  void show_waiting();
  void clear_waiting();

  clock_source& clock_;
  const peer_options& opts_;
  FILE* out_;
  FILE* err_;
  bool err_tty_ = false;
  peer_command* cmd_ = nullptr;
  bool done_ = false;
  int status_ = PEER_OK;
  uint32_t start_tick_ = 0;
  uint32_t wait_tick_ = 0;
  int waiting_shown_ = -1;  // seconds left last drawn; -1: nothing on the terminal line
  peer_link_report report_;
  // Log lines of level 1..5, the newest last (a few kept), for the reason
  // of a refused link.
  std::vector<std::string> recent_lines_;
  // What the pending link last looked like.
  int32_t last_state_ = -1;
  int last_stage_ = 0;
  // The close reason, handshake stage and named key (hex) of the link to
  // the server when admission gave it up.
  int32_t dropped_reason_ = CLOSE_NONE;
  int dropped_stage_ = 0;
  std::string dropped_key_;
  // Last, so it goes first: its log sink and dispatcher point into this
  // session.
  std::unique_ptr<node> node_;
};
