// search and browse: a MSG_SEARCH broadcast with a keyword query or a
// browse path, and every MSG_SEARCH_REPLY that answers it until --wait.
#include <cinttypes>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/hex.h"
#include "tools/kestapeer/peer_commands.h"
#include "tools/kestapeer/peer_format.h"
#include "files/search_request.h"
#include "msg/payload_view.h"
#include "msg/queuelist.h"
#include "msg/search_reply.h"

namespace {

// The size fields have two meanings, told apart by is_entry. For a file they are the halves of a
// 64-bit size, so size_high 1 and size_low 0 mean 4294967296 bytes. For an entry size_low is a
// number of files and size_high a number of MiB: 12 and 340 show as "12 files, 340 MiB".
struct result_row {
  uint32_t id, size_low, size_high, mtime;
  std::string name, meta;
};

// Rows gathered from all replies of one client id, in order of arrival.
struct node_results {
  std::string node;  // client id hex
  uint32_t speed = 0;
  std::vector<result_row> rows;
};

bool is_entry(const result_row& r) { return r.id == SEARCHREPLY_ENTRY_ID; }

// "2004-05-06T07:08:09Z".
std::string iso_time(uint32_t t) {
  std::string s = peer_format_utc(t);
  // Relies on a ten-character date in front, which puts the separator to replace at index 10.
  s[10] = 'T';
  return s + "Z";
}

// Builds one complete object without a line feed. Entries get id -1 with "files" and "mib" in
// place of "size", so a reader can tell them from files by the id. Strings go through
// peer_json_string, which supplies their quotes too.
std::string json_line(const node_results& n, const result_row& r) {
  std::string j = "{\"node\":" + peer_json_string(n.node) + ",\"speed\":" + std::to_string(n.speed);
  if (is_entry(r)) {
    j += ",\"id\":-1,\"files\":" + std::to_string(r.size_low) + ",\"mib\":" + std::to_string(r.size_high);
  } else {
    uint64_t size = (uint64_t(r.size_high) << 32) | r.size_low;
    j += ",\"id\":" + std::to_string(r.id) + ",\"size\":" + std::to_string(size);
  }
  j += ",\"mtime\":" + std::to_string(r.mtime) + ",\"time\":" + peer_json_string(iso_time(r.mtime));
  j += ",\"name\":" + peer_json_string(r.name) + ",\"meta\":" + peer_json_string(r.meta) + "}";
  return j;
}

std::string table(const node_results& n) {
  std::vector<std::vector<std::string>> rows;
  rows.push_back({"ID", "SIZE", "TIME (UTC)", "NAME", "META"});
  for (const result_row& r : n.rows) {
    std::string id, size;
    if (is_entry(r)) {
      id = "-";
      size = std::to_string(r.size_low) + (r.size_low == 1 ? " file, " : " files, ") + std::to_string(r.size_high) +
             " MiB";
    } else {
      id = std::to_string(r.id);
      size = std::to_string((uint64_t(r.size_high) << 32) | r.size_low);
    }
    rows.push_back({id, size, peer_format_utc(r.mtime), r.name, r.meta});
  }
  return peer_render_table(rows, {true, true, false, false, false});
}

// Sends one query and gathers replies until the wait is over. No reply marks the end of a search,
// so observe never finishes the command and wait_over decides between success and failure.
class search_command final : public peer_command {
 public:
  void start(peer_session& s) override {
    const peer_options& o = s.opts();
    std::string query = o.command == "browse" ? o.args[0] : peer_join_query(o.args);
    // Measured after joining, so blanks and quotes added by peer_join_query count towards the
    // limit.
    if (query.size() > SEARCHREQUEST_QUERY_MAX) {
      s.fail("the query is longer than " + std::to_string(SEARCHREQUEST_QUERY_MAX) + " characters");
      return;
    }
    msg_header h;
    h.payload = searchrequest_make(0, query.c_str());
    if (!h.payload) {
      s.fail("out of memory");
      return;
    }
    h.type = MSG_SEARCH;
    h.length = uint16_t(h.payload->length);
    (void)s.n().links->send(h);
    // Copied from the header after the send; observe compares it with each reply to pick out those
    // that belong to this query.
    std::memcpy(guid_, h.guid, 16);
  }

  bool observe(peer_session& s, const msg_header& m, queue&) override {
    if (m.type != MSG_SEARCH_REPLY || std::memcmp(m.guid, guid_, 16) != 0) return true;
    const payload_view v = payload_bytes(m);
    reply_->parse(s.n().log, v.data, v.len);
    // Leaves before node_for, so a node that found nothing gets no heading in the output.
    if (reply_->numitems == 0) return true;
    // This reference points into nodes_ and would dangle if the vector grew. It holds through the
    // loop because node_for is not called again there.
    node_results& n = node_for(hex_string(reply_->client_id, 16), reply_->speed);
    for (int i = 0; i < reply_->numitems; i++) {
      const searchreply_item& it = reply_->items[i];
      // Name and meta are copied into strings, because reply_ is reused and the next parse
      // overwrites its items.
      result_row r{it.id, it.size_low, it.size_high, it.mtime, it.name, it.meta};
      if (s.opts().json) s.print(json_line(n, r));
      // Moves r away, so the JSON line has to be printed before this.
      n.rows.push_back(std::move(r));
      count_++;
    }
    return true;
  }

  void wait_over(peer_session& s) override {
    if (count_ == 0) {
      s.fail("not found: no results within " + std::to_string(s.opts().wait_seconds) + " s");
      return;
    }
    // With --json the rows were printed as they arrived, so only the success is left to report.
    if (!s.opts().json) {
      for (const node_results& n : nodes_) {
        s.print("node " + n.node + " (speed " + std::to_string(n.speed) + "):");
        std::string t = table(n);
        t.pop_back();
        s.print(t);
      }
    }
    s.finish();
  }

 private:
  // Finds or adds the group of a node. The speed is stored when the group is created; later
  // replies from the same node do not change it.
  node_results& node_for(const std::string& id, uint32_t speed) {
    for (node_results& n : nodes_)
      if (n.node == id) return n;
    nodes_.push_back({id, speed, {}});
    return nodes_.back();
  }

  uint8_t guid_[16] = {};
  // Large (one reply's item table): on the heap.
  std::unique_ptr<searchreply> reply_ = std::make_unique<searchreply>();
  std::vector<node_results> nodes_;
  size_t count_ = 0;
};

}  // namespace

std::unique_ptr<peer_command> make_search_command() { return std::make_unique<search_command>(); }
