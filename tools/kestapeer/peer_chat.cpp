// whois and msg: a chat broadcast naming its recipient, and the answers
// that come back (chats addressed to this peer, and the chat reply that
// acknowledges a private message).
#include <cstring>
#include <string>

#include "tools/kestapeer/peer_commands.h"
#include "tools/kestapeer/peer_options.h"
#include "msg/chat.h"
#include "msg/payload_view.h"
#include "msg/queuelist.h"

namespace {

// Ticks the acknowledged message's text answer may trail the acknowledgement.
constexpr int kTextGraceTicks = 15;

// One class serves both commands, with whois_ choosing the text sent and the way it ends. whois
// finishes in observe on the first answer starting with "/iam/"; msg finishes in tick, once its
// acknowledgement has been seen.
class chat_command final : public peer_command {
 public:
  explicit chat_command(bool whois) : whois_(whois) {}

  void start(peer_session& s) override {
    const peer_options& o = s.opts();
    chat_message c;
    std::snprintf(c.from, sizeof c.from, "%s", s.n().prof.nick.c_str());
    std::snprintf(c.to, sizeof c.to, "%s", o.args[0].c_str());
    if (whois_) {
      c.text = "/whois";
    } else {
      std::string text;
      // args[0] is the recipient, so the text starts at args[1]; "bob hi there" sends "hi there".
      for (size_t i = 1; i < o.args.size(); i++) text += (i > 1 ? " " : "") + o.args[i];
      c.text = text;
    }
    msg_header h;
    h.payload = chat_encode(c);
    if (!h.payload) {
      s.fail("the message is too long for one chat (at most 2048 bytes)");
      return;
    }
    h.type = MSG_CHAT;
    h.length = uint16_t(h.payload->length);
    (void)s.n().links->send(h);
    // Kept so that observe can tell the acknowledgement of this message from other chat replies.
    std::memcpy(guid_, h.guid, 16);
  }

  bool observe(peer_session& s, const msg_header& m, queue&) override {
    const payload_view v = payload_bytes(m);
    if (m.type == MSG_CHAT) {
      chat_message c = chat_decode(v.data, v.len);
      if (!is_addressed_to_me(s.n(), c)) return true;
      const std::string text = c.text.value_or("");
      s.print(std::string(c.from) + ": " + text);
      answered_ = true;
      // Other chats addressed to us are printed too, but they do not end a whois.
      if (whois_ && text.compare(0, 5, "/iam/") == 0) s.finish();
      got_text_ = true;
    } else if (m.type == MSG_CHAT_REPLY && std::memcmp(m.guid, guid_, 16) == 0) {
      // A null data pointer must not reach the string constructor, so an empty literal stands in
      // for it.
      std::string nick(reinterpret_cast<const char*>(v.data ? v.data : reinterpret_cast<const uint8_t*>("")),
                       v.len);
      s.print("(acknowledged by " + (nick.empty() ? std::string("?") : nick) + ")");
      answered_ = true;
      acked_ = true;
    }
    return true;
  }

  void tick(peer_session& s) override {
    if (whois_ || !acked_) return;
    // Text seen before the acknowledgement counts as well. Without any text, the 16th tick after
    // the acknowledgement ends the command.
    if (got_text_ || ++ticks_since_ack_ > kTextGraceTicks) s.finish();
  }

  void wait_over(peer_session& s) override {
    // For msg, a text answer without an acknowledgement is enough to succeed. whois gets here only
    // without an "/iam/" answer and fails, even if other chats were printed.
    if (answered_ && !whois_) {
      s.finish();
      return;
    }
    const std::string& to = s.opts().args[0];
    s.fail("not found: no answer from " + to + " within " + std::to_string(s.opts().wait_seconds) + " s");
  }

 private:
  bool whois_;
  uint8_t guid_[16] = {};
  bool answered_ = false;
  bool acked_ = false;
  bool got_text_ = false;
  int ticks_since_ack_ = 0;
};

}  // namespace

std::unique_ptr<peer_command> make_whois_command() { return std::make_unique<chat_command>(true); }
std::unique_ptr<peer_command> make_msg_command() { return std::make_unique<chat_command>(false); }
