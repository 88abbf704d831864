/*
 * Turns the client side of a snapshot into JSON text: search results, downloads, known nodes, chat
 * and pushes. Each renderer copies its records, in their stored order, into a JSON tree and passes
 * it through one shared dump helper. They only read their arguments and keep nothing between
 * calls.
 */
#include <nlohmann/json.hpp>

#include "console/render.h"

using nlohmann::json;

namespace {

// Compact output. With the library's default handler, a name that is not valid UTF-8 would make
// dump throw; here the bad bytes are replaced.
std::string text(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

std::string search_json(const search_record& s) {
  json nodes = json::array();
  for (const result_node& n : s.nodes) {
    json items = json::array();
    for (const result_item& r : n.items) {
      // The all-ones id goes out as -1. Widening to 64 bits keeps the other ids positive:
      // 0xFFFFFFFE is written as 4294967294.
      json it = {{"id", r.id == 0xFFFFFFFFu ? -1 : int64_t(r.id)}, {"mtime", r.mtime}, {"name", r.name},
                 {"meta", r.meta}};
      // For an item with the all-ones id, size is written as a number of files, next to mib; other
      // items carry it as "size". A reader must look at the id before choosing the field.
      if (r.id == 0xFFFFFFFFu) {
        it["files"] = r.size;
        it["mib"] = r.mib;
      } else {
        it["size"] = r.size;
      }
      items.push_back(std::move(it));
    }
    nodes.push_back({{"client_id", n.client_id}, {"nick", n.nick}, {"own", n.own}, {"speed", n.speed}, {"results", std::move(items)}});
  }
  return text({{"id", s.id},
               {"kind", s.browse ? "browse" : "search"},
               {"terms", s.terms},
               {"started", s.started},
               {"open", s.open},
               {"first_result_ms", s.first_result_ms},
               {"dropped_replies", s.dropped},
               {"nodes", std::move(nodes)}});
}

std::string downloads_json(const client_state& c) {
  json a = json::array();
  for (const download_record& d : c.downloads) {
    // A finished row shows its average; a cancelled or failed one no rate.
    uint64_t average = 0;
    // An ended_tick of 0 counts as not ended and leaves the average at 0.
    if (d.state == "done" && d.ended_tick) {
      const uint32_t ms = d.ended_tick - d.started_tick;
      // 5000000 bytes in 2000 ms give 2500000 a second. A download that starts and ends on the
      // same tick counts as 1 ms, which avoids dividing by zero.
      average = d.total * 1000 / (ms ? ms : 1);
    }
    a.push_back({{"id", d.id},
                 {"node", d.node},
                 {"nick", d.nick},
                 {"average_rate", average},
                 {"file_id", d.file_id},
                 {"name", d.name},
                 {"path", d.target_path},
                 {"done", d.done},
                 {"total", d.total},
                 {"rate", d.rate},
                 {"state", d.state},
                 {"reason", d.reason},
                 {"sha1", d.sha1},
                 {"sha1_verified", d.sha1_verified},
                 {"started", d.started}});
  }
  return text(a);
}

// now has to come from the same clock as last_seen, in seconds: 1000 against 940 gives 60. A
// last_seen ahead of now gives 0 instead of wrapping.
std::string nodes_json(const client_state& c, uint32_t now) {
  json a = json::array();
  for (const known_node& k : c.nodes) {
    a.push_back({{"client_id", k.client_id},
                 {"nick", k.nick},
                 {"address", k.address},
                 {"port", k.port},
                 {"speed", k.speed},
                 {"last_seen", k.last_seen},
                 {"seconds_ago", now >= k.last_seen ? now - k.last_seen : 0}});
  }
  return text(a);
}

std::string chat_json(const client_state& c) {
  // Created as an array so that an empty chat renders as [] and not as null.
  json a = json::array();
  for (const chat_line& l : c.chat)
    a.push_back({{"time", l.time}, {"peer", l.peer}, {"outgoing", l.outgoing}, {"text", l.text}});
  return text(a);
}

std::string pushes_json(const client_state& c) {
  json a = json::array();
  for (const push_record& p : c.pushes) a.push_back({{"path", p.path}, {"to", p.to}, {"state", p.state}, {"time", p.time}, {"size", p.size}, {"done", p.done}});
  return text(a);
}
