// keys: announce this node's public key (MSG_KEYDIST broadcast) and show
// the key that answers it (MSG_KEYDIST_REPLY), after the node's own key
// distribution has dealt with it as the profile's keydistflags say.
#include <cstring>
#include <string>

#include "common/hex.h"
#include "tools/kestapeer/peer_commands.h"
#include "crypto/crypto_context.h"
#include "crypto/keystore.h"
#include "msg/dispatch.h"
#include "msg/keydist.h"
#include "msg/payload_view.h"

namespace {

// Where this node keeps the key now.
const char* stored_as(const crypto_context& ctx, const uint8_t hash[20]) {
  for (const auto& e : ctx.trusted_keys)
    if (std::memcmp(e->key_hash, hash, 20) == 0) return "trusted here";
  for (const auto& e : ctx.pending_keys)
    if (std::memcmp(e->key_hash, hash, 20) == 0) return "pending here";
  if (std::memcmp(ctx.own_key_hash, hash, 20) == 0) return "this peer's own key";
  return "not stored here (keydistflags)";
}

class keys_command final : public peer_command {
 public:
  void start(peer_session& s) override { send_own_key(s.n(), nullptr); }

  bool observe(peer_session& s, const msg_header& m, queue& arriving) override {
    if (m.type != MSG_KEYDIST_REPLY || s.finished()) return true;
    const payload_view v = payload_bytes(m);
    keydist_record r = keydistrequest::parse(v.data, v.len);
    // Let the node's key distribution act on it first, then say what it did.
    dispatch_message(s.n(), m, arriving);
    std::string who = r.name[0] ? std::string(r.name) : std::string("(no name)");
    std::string flags = (r.flags & KEYDIST_LISTENING) ? "listening" : "not listening";
    if (r.key.bits == 0) {
      s.print("key:     from " + who + " (" + flags + "): carries no usable key");
    } else {
      uint8_t hash[20];
      key_hash(r.key, hash);
      s.print("key:     " + hex_string(hash, 20) + " " + who + ", " + std::to_string(r.key.bits) + " bits, " + flags +
              ", " + stored_as(s.n(), hash));
    }
    s.finish();
    return false;  // already dispatched
  }
};

}  // namespace

std::unique_ptr<peer_command> make_keys_command() { return std::make_unique<keys_command>(); }
