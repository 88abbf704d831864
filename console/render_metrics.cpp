/*
 * Writes a status snapshot in the Prometheus text format. A small builder appends to one string,
 * and the order of calls is the order of the output: a family's HELP and TYPE lines come first,
 * then its samples. Message types and reasons share their names with the JSON status. Label values
 * that come from the node or its peers are escaped before they are joined into a sample.
 */
#include <cstdio>
#include <string>

#include "console/render.h"
#include "msg/header.h"

namespace {

// A label value with \, " and line feeds escaped as the text format wants.
std::string label(const std::string& v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    // The backslash goes in front and the character itself follows below, so a"b becomes a\"b. A
    // line feed is replaced altogether, hence the continue.
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

// Collects the output text. It does not check that a sample follows its own family, so callers
// must pass the same name to both and keep a family's samples together.
class metrics_text {
 public:
  void family(const char* name, const char* type, const char* help) {
    text_ += "# HELP ";
    text_ += name;
    text_ += ' ';
    text_ += help;
    text_ += "\n# TYPE ";
    text_ += name;
    text_ += ' ';
    text_ += type;
    text_ += '\n';
  }
  // labels is inserted as it stands between the braces, so the caller must already have quoted and
  // escaped the values. Without labels the braces are left out.
  void sample(const char* name, uint64_t value, const std::string& labels = "") {
    text_ += name;
    if (!labels.empty()) text_ += "{" + labels + "}";
    text_ += ' ';
    text_ += std::to_string(value);
    text_ += '\n';
  }
  void one(const char* name, const char* type, const char* help, uint64_t value) {
    family(name, type, help);
    sample(name, value);
  }
  // Gives a reference so that the finished text can be moved out instead of copied.
  std::string& text() { return text_; }

 private:
  std::string text_;
};

}  // namespace

std::string status_metrics(const console_snapshot& snap) {
  const node_status& s = snap.status;
  metrics_text m;
  m.family("kesta_info", "gauge", "The node's version and client id.");
  // The value is a constant 1; the information is in the labels.
  m.sample("kesta_info", 1, "version=\"" + label(s.version) + "\",client_id=\"" + label(s.client_id) + "\"");
  m.one("kesta_start_time_seconds", "gauge", "When the node started, seconds since 1970.", s.started_at);
  m.one("kesta_links", "gauge", "Admitted links.", s.links.size());
  m.one("kesta_links_pending", "gauge", "Links waiting for admission.", s.pending.size());
  m.one("kesta_share_files", "gauge", "Files in the share database.", s.share.files);
  m.one("kesta_share_bytes", "gauge", "Bytes in the share database.", s.share.bytes);
  m.one("kesta_share_scan_running", "gauge", "1 while a scan of the shares runs.", s.share.scanning ? 1 : 0);
  m.one("kesta_uploads_active", "gauge", "Uploads running.", s.uploads.size());
  m.one("kesta_downloads_active", "gauge", "Downloads of pushed files running.", s.downloads.size());

  m.family("kesta_link_rate_bytes_per_second", "gauge", "Rate of each admitted link.");
  for (const link_status& l : s.links) {
    // Built once for both directions. Peer text may contain quotes or line feeds, which would
    // break the line if left unescaped.
    const std::string who = "peer=\"" + label(l.peer) + "\",address=\"" + label(l.address) + "\"";
    // A rate below zero is written as 0, because sample takes an unsigned value.
    m.sample("kesta_link_rate_bytes_per_second", uint64_t(l.rate_in > 0 ? l.rate_in : 0), who + ",direction=\"in\"");
    m.sample("kesta_link_rate_bytes_per_second", uint64_t(l.rate_out > 0 ? l.rate_out : 0), who + ",direction=\"out\"");
  }

  m.one("kesta_received_bytes_total", "counter", "Bytes received on all links.", s.net.bytes_recv);
  m.one("kesta_sent_bytes_total", "counter", "Bytes sent on all links.", s.net.bytes_sent);
  m.one("kesta_links_admitted_total", "counter", "Links admitted.", s.net.links_admitted);
  m.family("kesta_links_refused_total", "counter", "Links refused, by reason.");
  // Reasons that have not occurred yet are written as 0, so each series exists before its first
  // refusal.
  for (int r = 0; r < REFUSE_REASONS; r++)
    m.sample("kesta_links_refused_total", s.net.refused[r], std::string("reason=\"") + refuse_reason_name(r) + "\"");

  m.family("kesta_messages_received_total", "counter", "Messages taken from links, by type.");
  // These types are written even at zero. The list should match the names in message_type_name; a
  // type named there but absent here shows up only after its first message.
  static const uint32_t known[] = {MSG_LINK_CAPS, MSG_UPLOAD_REQUEST, MSG_CHAT,         MSG_CHAT_REPLY, MSG_KEYDIST,
                                   MSG_KEYDIST_REPLY, MSG_PING,       MSG_SEARCH,       MSG_SEARCH_REPLY,
                                   MSG_USER_SEARCH,   MSG_FILE_REQUEST, MSG_FILE_REPLY, MSG_FILLER};
  for (uint32_t t = 0; t < 256; t++) {
    bool is_known = false;
    for (uint32_t k : known) is_known = is_known || k == t;
    // Any other type appears once it has been counted, labelled with its hex number, such as
    // type="0x7e" if that one has no name.
    if (!is_known && s.msg.received[t] == 0) continue;
    m.sample("kesta_messages_received_total", s.msg.received[t], "type=\"" + message_type_name(t) + "\"");
  }
  m.one("kesta_messages_relayed_total", "counter", "Messages relayed to other links.", s.msg.relayed);
  m.one("kesta_messages_relayed_again_total", "counter",
        "Of those, later copies of a broadcast relayed again for their higher time-to-live.", s.msg.relayed_again);
  m.family("kesta_messages_dropped_total", "counter", "Messages dropped, by reason.");
  for (int r = 0; r < DROP_REASONS; r++)
    m.sample("kesta_messages_dropped_total", s.msg.dropped[r], std::string("reason=\"") + drop_reason_name(r) + "\"");

  // Sums over the transfers listed now. The totals drop when a transfer leaves the list, which is
  // why they are gauges and not counters.
  uint64_t up = 0, down = 0;
  for (const transfer_status& t : s.uploads) up += t.done;
  for (const transfer_status& t : s.downloads) down += t.done;
  m.one("kesta_uploads_bytes", "gauge", "Bytes sent so far by the running uploads.", up);
  m.one("kesta_downloads_bytes", "gauge", "Bytes received so far by the running downloads.", down);
  // text() returns a reference, so without the move the whole string would be copied. m is not
  // used afterwards.
  return std::move(m.text());
}
