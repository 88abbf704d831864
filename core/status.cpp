/*
 * Takes a snapshot of a running node and writes it to the log. gather_status fills a plain
 * node_status with copies of texts and counters, so a reader needs no access to the live links or
 * transfers afterwards. Lists are cleared first, which lets a caller reuse one object. log_status
 * is such a reader: it gathers once and prints a line for the node, its links, share and
 * transfers, and the message totals.
 */
#include "core/status.h"

#include <algorithm>

#include "common/hex.h"
#include "core/node.h"
#include "files/sharedb_manage.h"
#include "msg/queue.h"
#include "net/admission.h"
#include "net/connection.h"

namespace {

std::string address_text(const connection& c) {
  std::string a = format_dotted_address(c.remote_addr.address);
  // The host text stands in when the numeric address has no dotted form to show.
  if (a.empty()) a = c.host;
  return a + ":" + std::to_string(ipv4_port_host(c.remote_addr));
}

// Seconds since 1970 of a link's start, from its millisecond tick.
uint32_t since_of(const connection& c, uint32_t now, uint32_t tick) {
  // Unsigned subtraction stays right when the millisecond counter wraps: a start at 4294967000 and
  // a tick of 1704 are 2000 ms apart, which is 2 s.
  uint32_t age = (tick - c.start_tick) / 1000;
  // A clock set close to zero would make the start negative and wrap to a huge number, so it is
  // held at 0.
  return age > now ? 0 : now - age;
}

// Transfers count in chunks of 4096 bytes and the last one is usually partial: 3 chunks of a
// 10000-byte file are 12288, cut to 10000.
uint64_t bytes_of(uint64_t chunks, uint64_t total) { return std::min(chunks * 4096, total); }

void gather_uploads(const node& n, node_status& out) {
  out.uploads.clear();
  for (const auto& u : n.uploads) {
    transfer_status t;
    t.file = u->display_name();
    t.total = u->size();
    t.done = bytes_of(u->sent(), t.total);
    t.state = u->status() ? u->status() : "running";
    // An upload does not name its receiver; the link is found through the route of its reply id.
    // When the route or the link is gone, the peer stays empty and the upload is still listed.
    int r = n.links ? n.links->find_route(MSG_FILE_REPLY, u->reply_guid()) : ROUTE_NONE;
    if (const queue* q = n.links ? n.links->link(r) : nullptr) t.peer = peer_long_name(n, *q->conn());
    out.uploads.push_back(std::move(t));
  }
}

void gather_downloads(const node& n, node_status& out) {
  out.downloads.clear();
  for (const auto& d : n.downloads) {
    transfer_status t;
    t.file = d->target_path;
    t.peer = d->peer_nick;
    // With both halves at all ones the total is left unset, and done is then reported as 0.
    if (d->size_low != 0xFFFFFFFFu || d->size_high != 0xFFFFFFFFu)
      t.total = (uint64_t(d->size_high) << 32) | d->size_low;
    t.done = t.total ? bytes_of(d->present, t.total) : 0;
    // A stored result text wins over the finished flag, so a download that ended with a message
    // shows that instead of "done".
    t.state = d->result ? *d->result : d->finished ? "done" : "running";
    out.downloads.push_back(std::move(t));
  }
  // Fetches that wait for a slot have no target or nick yet.
  for (const waiting_download& w : n.waiting_downloads) {
    transfer_status t;
    t.file = w.order.path;
    // Keeps what stands before the first colon; a key without one is taken whole.
    t.peer = w.order.key.substr(0, w.order.key.find(':'));
    t.state = "queued";
    out.downloads.push_back(std::move(t));
  }
}

}  // namespace

void gather_status(const node& n, node_status& out) {
  // Both clocks are read once, so every age in the snapshot is measured against the same moment.
  out.now = n.clock.now_seconds();
  out.tick_ms = n.clock.tick_ms();
  out.nick = n.prof.nick;
  out.client_id = n.prof.client_id_text;
  // The hash is shown only while a private key is loaded; without one its bytes mean nothing.
  out.key_hash = n.own_private_key.bits ? hex_string(n.own_key_hash, 20) : std::string();
  out.version = KESTA_VERSION_BANNER;
  out.started_at = n.started_at;
  out.listen_port = n.listener ? n.listen_port : 0;
  out.external_address = n.external_address == IPV4_NONE ? std::string() : format_dotted_address(n.external_address);

  out.links.clear();
  // The link list may not exist, so the loop tests for it before asking for a count.
  for (int i = 0; n.links && i < n.links->link_count(); i++) {
    const queue& q = *n.links->link(i);
    const connection& c = *q.conn();
    link_status l;
    l.peer = peer_long_name(n, c);
    l.address = address_text(c);
    // A remote port is recorded only for links this node opened, so 0 marks an incoming one.
    l.outgoing = c.remote_port != 0;
    l.since = since_of(c, out.now, out.tick_ms);
    l.bytes_in = c.total_recv;
    l.bytes_out = c.total_sent;
    l.rate_in = c.recv_rate;
    l.rate_out = c.send_rate;
    l.queue_fill = q.count();
    l.queue_capacity = q.capacity();
    out.links.push_back(std::move(l));
  }
  out.pending.clear();
  for (const auto& c : n.pending_links) {
    pending_status p;
    p.address = address_text(*c);
    p.outgoing = c->remote_port != 0;
    p.stage = c->handshake_stage();
    p.since = since_of(*c, out.now, out.tick_ms);
    out.pending.push_back(std::move(p));
  }

  share_status& s = out.share;
  // Reset as a whole, because the fields below are set only when a share or a scan exists.
  s = share_status{};
  s.sharing = (n.prof.downloadflags & 1) != 0;
  if (const C_ShareDB* db = live(n)) {
    s.files = uint32_t(db->file_count());
    // Widened before multiplying: 5000 MB is 5242880000 bytes, more than 32 bits hold.
    s.bytes = uint64_t(db->total_mb()) * 1048576 + db->total_rem();
  }
  if (const C_ShareDB* scan = sharedb_scanning(n)) {
    s.scanning = true;
    s.scan_found = uint32_t(scan->file_count());
  }
  s.finished_at = n.scan_finished_at;

  gather_uploads(n, out);
  gather_downloads(n, out);
  out.net = n.net_stats;
  out.msg = n.msg_stats;
}

void log_status(node& n) {
  node_status s;
  gather_status(n, s);
  C_Log& log = n.log;
  log.write(LOG_CONSOLE, "status: %s, nick %s, client id %s, up %u s, port %u, address %s", s.version.c_str(),
            s.nick.empty() ? "(none)" : s.nick.c_str(), s.client_id.c_str(), unsigned(s.now - s.started_at),
            unsigned(s.listen_port), s.external_address.empty() ? "unknown" : s.external_address.c_str());
  log.write(LOG_CONSOLE, "status: %zu links, %zu pending; bytes in %llu, out %llu", s.links.size(), s.pending.size(),
            static_cast<unsigned long long>(s.net.bytes_recv), static_cast<unsigned long long>(s.net.bytes_sent));
  for (const link_status& l : s.links) {
    log.write(LOG_CONSOLE, "status: link %s %s %s, since %u s, in %d B/s, out %d B/s, queue %d/%d", l.peer.c_str(),
              l.outgoing ? "to" : "from", l.address.c_str(), unsigned(s.now - l.since), int(l.rate_in),
              int(l.rate_out), l.queue_fill, l.queue_capacity);
  }
  log.write(LOG_CONSOLE, "status: share %u files, %llu bytes, %s", unsigned(s.share.files),
            static_cast<unsigned long long>(s.share.bytes),
            s.share.scanning ? "scan running" : s.share.finished_at ? "scan finished" : "no scan");
  // Both lists have the same type, so one loop prints them, and comparing the list's address tells
  // an upload from a download.
  for (const auto* list : {&s.uploads, &s.downloads}) {
    for (const transfer_status& t : *list) {
      log.write(LOG_CONSOLE, "status: %s %s %s %s, %llu of %llu bytes, %s", list == &s.uploads ? "upload" : "download",
                log_safe_text(t.file.c_str()).c_str(), list == &s.uploads ? "to" : "from",
                log_safe_text(t.peer.c_str()).c_str(), static_cast<unsigned long long>(t.done),
                static_cast<unsigned long long>(t.total), t.state.c_str());
    }
  }
  // The counters are kept in arrays, and the log line shows only their sums.
  uint64_t refused = 0, dropped = 0;
  for (uint64_t r : s.net.refused) refused += r;
  for (uint64_t d : s.msg.dropped) dropped += d;
  uint64_t received = 0;
  for (uint64_t r : s.msg.received) received += r;
  log.write(LOG_CONSOLE, "status: messages received %llu, relayed %llu, dropped %llu; links refused %llu",
            static_cast<unsigned long long>(received), static_cast<unsigned long long>(s.msg.relayed),
            static_cast<unsigned long long>(dropped), static_cast<unsigned long long>(refused));
}
