/*
 * Renders a whole status snapshot as a single JSON object. The node, links, pending links, share,
 * transfers, counters, rate history and log each become one member, built as a subtree and then
 * moved into place. Everything is read from the one snapshot, so the figures in an answer belong
 * together. The naming of message types is also used by the metrics text.
 */
#include <nlohmann/json.hpp>

#include "console/render.h"
#include "msg/header.h"

using nlohmann::json;

namespace {

// Pairs the two lists by index, so rates must be in the same order as list. A missing rate reads
// as 0: with three transfers and two rates, the third shows 0.
json transfers(const std::vector<transfer_status>& list, const std::vector<uint64_t>& rates) {
  json a = json::array();
  for (size_t i = 0; i < list.size(); i++) {
    const transfer_status& t = list[i];
    a.push_back({{"file", t.file},
                 {"peer", t.peer},
                 {"done", t.done},
                 {"total", t.total},
                 {"rate", i < rates.size() ? rates[i] : 0},
                 {"state", t.state}});
  }
  return a;
}

}  // namespace

// The result serves as a JSON key and as a metrics label, so changing a name here changes both
// outputs.
std::string message_type_name(uint32_t type) {
  switch (type) {
    case MSG_LINK_CAPS: return "link_caps";
    case MSG_UPLOAD_REQUEST: return "upload_request";
    case MSG_CHAT: return "chat";
    case MSG_CHAT_REPLY: return "chat_reply";
    case MSG_KEYDIST: return "keydist";
    case MSG_KEYDIST_REPLY: return "keydist_reply";
    case MSG_PING: return "ping";
    case MSG_SEARCH: return "search";
    case MSG_SEARCH_REPLY: return "search_reply";
    case MSG_USER_SEARCH: return "user_search";
    case MSG_FILE_REQUEST: return "file_request";
    case MSG_FILE_REPLY: return "file_reply";
    case MSG_FILLER: return "filler";
    default: break;
  }
  char b[8];
  // Only the low byte is printed, always as two digits: 5 becomes "0x05" and 0x1A5 becomes "0xa5".
  std::snprintf(b, sizeof b, "0x%02x", unsigned(type & 0xFF));
  return b;
}

std::string status_json(const console_snapshot& snap) {
  const node_status& s = snap.status;
  json j;
  // Uptime is taken from the snapshot's own time, so it tells the age at the moment of the copy
  // and not at the moment of the request.
  j["node"] = {{"nick", s.nick},
               {"client_id", s.client_id},
               {"key_hash", s.key_hash},
               {"version", s.version},
               {"now", s.now},
               {"started_at", s.started_at},
               {"uptime", s.now - s.started_at},
               {"listen_port", s.listen_port},
               {"external_address", s.external_address}};
  // Starts as an array so that a node without links gives [] where a default json value would give
  // null.
  json links = json::array();
  for (const link_status& l : s.links) {
    links.push_back({{"peer", l.peer},
                     {"address", l.address},
                     {"direction", l.outgoing ? "out" : "in"},
                     {"since", l.since},
                     {"bytes_in", l.bytes_in},
                     {"bytes_out", l.bytes_out},
                     {"rate_in", l.rate_in},
                     {"rate_out", l.rate_out},
                     {"queue_fill", l.queue_fill},
                     {"queue_capacity", l.queue_capacity}});
  }
  j["links"] = std::move(links);
  json pending = json::array();
  for (const pending_status& p : s.pending) {
    pending.push_back(
        {{"address", p.address}, {"direction", p.outgoing ? "out" : "in"}, {"stage", p.stage}, {"since", p.since}});
  }
  j["pending"] = std::move(pending);
  // A running scan takes precedence over the end time of an earlier one. "none" means that no scan
  // runs and finished_at is 0.
  j["share"] = {{"sharing", s.share.sharing},
                {"files", s.share.files},
                {"bytes", s.share.bytes},
                {"scan", s.share.scanning ? "running" : s.share.finished_at ? "finished" : "none"},
                {"scan_found", s.share.scan_found},
                {"finished_at", s.share.finished_at}};
  j["uploads"] = transfers(s.uploads, snap.upload_rates);
  j["downloads"] = transfers(s.downloads, snap.download_rates);

  json received = json::object();
  // Types with a zero count are left out, so a reader must take a missing key as 0.
  for (uint32_t t = 0; t < 256; t++)
    if (s.msg.received[t]) received[message_type_name(t)] = s.msg.received[t];
  // Unlike the received types, the reasons here and under refused are written even at zero, which
  // keeps their set of keys the same in each answer.
  json dropped = json::object();
  for (int r = 0; r < DROP_REASONS; r++) dropped[drop_reason_name(r)] = s.msg.dropped[r];
  json refused = json::object();
  for (int r = 0; r < REFUSE_REASONS; r++) refused[refuse_reason_name(r)] = s.net.refused[r];
  j["counters"] = {{"bytes_in", s.net.bytes_recv},
                   {"bytes_out", s.net.bytes_sent},
                   {"links_admitted", s.net.links_admitted},
                   {"messages_received", std::move(received)},
                   {"messages_relayed", s.msg.relayed},
                   {"messages_relayed_again", s.msg.relayed_again},
                   {"messages_dropped", std::move(dropped)},
                   {"links_refused", std::move(refused)}};
  json rates = json::array();
  // Each point is a bare array of time, in and out. Readers go by position, so the order is part
  // of the format.
  for (const rate_point& p : snap.rates) rates.push_back({p.time, p.in, p.out});
  j["rates"] = std::move(rates);
  json log = json::array();
  // Lines keep the order of the snapshot, where the publisher puts the oldest first.
  for (const log_entry& e : snap.log) log.push_back({{"level", e.level}, {"text", e.text}});
  j["log"] = std::move(log);
  // File names and peer texts need not be UTF-8; bad bytes become U+FFFD
  // instead of failing the whole answer.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}
