// A copy of what an operator wants to see of a running node: the node
// itself, its links, the share database, the transfers and the counters of
// the layers below. Built on the main thread in one pass over the node; the
// copy holds no pointer into the node, so other threads may read it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "msg/msg_counters.h"
#include "net/net_counters.h"

struct node;

struct link_status {
  std::string peer;        // key name and hash, as the log names it
  std::string address;     // dotted address:port
  bool outgoing = false;
  uint32_t since = 0;      // seconds since 1970
  uint64_t bytes_in = 0, bytes_out = 0;
  int32_t rate_in = 0, rate_out = 0;  // bytes/s
  int queue_fill = 0, queue_capacity = 0;
};

struct pending_status {
  std::string address;
  bool outgoing = false;
  int stage = 0;           // handshake stage 1..4
  uint32_t since = 0;
};

struct transfer_status {
  std::string file;
  std::string peer;        // uploads: the link the replies leave by; downloads: the sending node's nick
                           // (its client id while the fetch is queued)
  uint64_t done = 0;       // bytes
  uint64_t total = 0;      // 0 while unknown
  std::string state;       // "running", "queued" (a fetch waiting for a slot), or the final status text
};

struct share_status {
  bool sharing = false;    // downloadflags bit 0
  uint32_t files = 0;
  uint64_t bytes = 0;
  bool scanning = false;
  uint32_t scan_found = 0; // files found so far by the running scan
  uint32_t finished_at = 0;
};

struct node_status {
  uint32_t now = 0;        // seconds since 1970
  uint32_t tick_ms = 0;
  std::string nick, client_id, key_hash, version;
  uint32_t started_at = 0;
  uint16_t listen_port = 0;
  std::string external_address;  // empty while unknown
  std::vector<link_status> links;
  std::vector<pending_status> pending;
  share_status share;
  std::vector<transfer_status> uploads, downloads;
  net_counters net;
  msg_counters msg;
};

// Fills out from the node (main thread). Reuses out's vectors.
void gather_status(const node& n, node_status& out);
// The status as a few lines at level 1 (SIGUSR1).
void log_status(node& n);
