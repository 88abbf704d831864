// info: what the server tells a new link. The session records the link
// settings, pings and node entries on its own; this command waits for
// them and prints them.
#include <algorithm>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/hex.h"
#include "tools/kestapeer/peer_commands.h"
#include "tools/kestapeer/peer_format.h"
#include "crypto/keystore.h"
#include "msg/link_caps.h"
#include "net/connection.h"
#include "platform/socket.h"

namespace {

std::string caps_text(const linkcap_list& caps) {
  std::string t;
  for (int i = 0; i < caps.count; i++) {
    const linkcap_item& it = caps.items[i];
    std::string item;
    if (it.id == LINKCAP_MAX_SENDBUF)
      item = "send buffer " + std::to_string(it.value);
    else if (it.id == LINKCAP_SATURATION)
      item = "saturation " + std::to_string(it.value);
    else if (it.id == LINKCAP_EXTERNAL_IP) {
      // The value's little-endian bytes are the octets, first to last.
      uint8_t b[4];
      put_le32(b, it.value);
      item = "sees us as " + std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
             std::to_string(b[3]);
    } else {
      item = "item " + std::to_string(it.id) + " = " + std::to_string(it.value);
    }
    t += (t.empty() ? "" : ", ") + item;
  }
  return t.empty() ? "(no items)" : t;
}

class info_command final : public peer_command {
 public:
  void start(peer_session& s) override {
    const connection* c = s.server_link();
    std::string name;
    if (c) key_display_names(s.n(), c->peer_key_hash, nullptr, &name);
    s.print("link:    " + s.server_text() + " as " + name);
  }
  void tick(peer_session& s) override {
    const peer_link_report& r = s.report();
    if (r.caps_seen && !r.pings.empty() && !r.nodes.empty()) report(s);
  }
  void wait_over(peer_session& s) override { report(s); }

 private:
  void report(peer_session& s) {
    const peer_link_report& r = s.report();
    s.print("caps:    " + (r.caps_seen ? caps_text(r.caps) : std::string("(none received)")));
    if (r.pings.empty()) s.print("ping:    (none received)");
    std::vector<std::string> shown;
    for (const ping_info& p : r.pings) {
      std::string ip = p.ip ? format_dotted_address(p.ip) : std::string("none");
      std::string line = "ping:    nick " + (p.nick.empty() ? std::string("(none)") : p.nick) + ", port " +
                         (p.port ? std::to_string(p.port) : std::string("none")) + ", address " + ip;
      // The server pings on the new link and again at its next periodic
      // ping; the same announcement is shown once.
      if (std::find(shown.begin(), shown.end(), line) != shown.end()) continue;
      shown.push_back(line);
      s.print(line);
    }
    if (r.nodes.empty()) s.print("node:    (no node entry; the server's nick is not public)");
    for (const auto& e : r.nodes) {
      s.print("node:    " + e.name + ", client id " + hex_string(e.client_id, 16) + ", speed " +
              std::to_string(e.speed) + ", " + std::to_string(e.files) + (e.files == 1 ? " file, " : " files, ") + std::to_string(e.total_mb) +
              " MiB" + (e.newest ? ", newest " + peer_format_utc(e.newest) + " UTC" : std::string()));
    }
    s.finish();
  }
};

}  // namespace

std::unique_ptr<peer_command> make_info_command() { return std::make_unique<info_command>(); }
