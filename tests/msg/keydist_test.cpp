/*
 * Checks how a node's public key is packed into a message, unpacked by the receiver and then
 * trusted, left pending or held. The codec tests call make and parse directly on records and
 * hand-built bytes. The node tests wrap such payloads in fabricated messages, deliver them to a
 * single node, and look at its key lists, its public key file and what it sent back. The last
 * tests send real announcements between two linked nodes. Key files go to temporary directories,
 * so a test that saves keys has to set profile_base before the first message arrives.
 */
#include "msg/keydist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/bytes.h"
#include "common/hex.h"
#include "crypto/keystore.h"
#include "crypto/public_key_file.h"
#include "msg/dispatch.h"
#include "net/listen.h"
#include "tests/common/log_text.h"
#include "tests/msg/node_fixture.h"
#include "tests/platform/temp_dir.h"

namespace {

using msgtest::cached_key;
using msgtest::fabricate;
using msgtest::lone_node;

// Takes the payload's length, not its padded capacity. The bytes are binary and may contain zeros,
// so the size must be passed explicitly.
std::string as_string(const payload_ref& p) {
  return std::string(reinterpret_cast<const char*>(p->data), size_t(p->length));
}

// snprintf cuts an overlong nick to the name field and keeps its terminator, and only the public
// half of the key enters the record.
keydist_record record_for(const rsa_private_key& k, const char* nick, uint8_t flags) {
  keydist_record r;
  r.flags = flags;
  std::snprintf(r.name, sizeof r.name, "%s", nick);
  r.key = rsa_public_part(k);
  return r;
}

TEST(KeydistCodec, TwoThousandFortyEightBitKeyRoundTrip) {
  manual_clock clock;
  C_Log log(clock);
  log.close();
  log.threshold = 9;
  std::vector<std::string> lines;
  // Puts the level digit in front of the message, so one string comparison checks both:
  // "5keydistrequest: ..." is a line of level 5.
  log.sink = [&](int level, const std::string& l) { lines.push_back(std::to_string(level) + log_message_of(l)); };

  const keydist_record r = record_for(cached_key(2048), "Alpha", KEYDIST_LISTENING);
  payload_ref p = keydistrequest::make(log, r);
  ASSERT_TRUE(p);
  // A header of 38 bytes (31 name, 1 flags, then bits, modulus length and exponent length at 2
  // each) plus 256 modulus and 3 exponent bytes makes 297.
  ASSERT_EQ(p->length, 297);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "5keydistrequest: modlen=256,explen=3");
  const uint8_t* d = p->data;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d), 31), std::string("Alpha") + std::string(26, '\0'));
  EXPECT_EQ(d[31], KEYDIST_LISTENING);
  EXPECT_EQ(get_le16(d + 32), 2048);
  EXPECT_EQ(get_le16(d + 34), 256);
  EXPECT_EQ(get_le16(d + 36), 3);
  // The key keeps its modulus right-aligned in 512 bytes, so a 2048-bit modulus starts at offset
  // 256. Only those 256 significant bytes travel.
  EXPECT_EQ(0, std::memcmp(d + 38, r.key.modulus + 256, 256));
  EXPECT_EQ(0, std::memcmp(d + 38 + 256, "\x01\x00\x01", 3));

  const keydist_record back = keydistrequest::parse(d, size_t(p->length));
  EXPECT_STREQ(back.name, "Alpha");
  EXPECT_EQ(back.flags, KEYDIST_LISTENING);
  EXPECT_EQ(back.key.bits, 2048u);
  // Comparing all 512 bytes shows that parse puts the short fields back at the right end and
  // leaves zeros in front of them.
  EXPECT_EQ(0, std::memcmp(back.key.modulus, r.key.modulus, 512));
  EXPECT_EQ(0, std::memcmp(back.key.exponent, r.key.exponent, 512));
}

TEST(KeydistCodec, RecordWithoutKeyIsAnEmptyPayload) {
  manual_clock clock;
  C_Log log(clock);
  log.close();
  log.threshold = 9;
  int warnings = 0;
  log.sink = [&](int level, const std::string& l) {
    warnings += level == LOG_WARNING && l.find("keydistrequest::make(): bits=0") != std::string::npos;
  };
  keydist_record r;
  std::strcpy(r.name, "Alpha");
  payload_ref p = keydistrequest::make(log, r);
  ASSERT_TRUE(p);
  // The payload exists but is empty. Callers get a valid handle to send even when there is no key,
  // and the warning is the only sign of it.
  EXPECT_EQ(p->length, 0);
  EXPECT_EQ(warnings, 1);
}

TEST(KeydistCodec, NickOfThirtyOneCharactersTravelsWhole) {
  manual_clock clock;
  C_Log log(clock);
  log.close();
  // 31 characters fill the wire field with no room for a terminator, so parse has to supply one
  // itself.
  const std::string nick(31, 'z');
  const keydist_record r = record_for(cached_key(1024), nick.c_str(), 0);
  payload_ref p = keydistrequest::make(log, r);
  EXPECT_EQ(keydistrequest::parse(p->data, size_t(p->length)).name, nick);
}

// A payload: 31 name bytes, flags, bits, m, e, then `body` bytes.
std::string raw(const std::string& name, uint8_t flags, uint16_t bits, uint16_t m, uint16_t e, size_t body) {
  // The lengths m and e are written as given and need not agree with body, which is how the cases
  // below claim more than they carry. The name is padded or cut to exactly 31 bytes.
  std::string s = name;
  s.resize(31, '\0');
  s.push_back(char(flags));
  uint8_t b[6];
  put_le16(b, bits);
  put_le16(b + 2, m);
  put_le16(b + 4, e);
  s.append(reinterpret_cast<const char*>(b), 6);
  // Every body byte has its high bit set and so is nonzero. Any byte that leaked into a refused
  // key would show against the all-zero key it is compared with.
  for (size_t i = 0; i < body; i++) s.push_back(char(0x80 | (i & 0x7F)));
  return s;
}

// Expected outcome of parsing one payload. Zero bits mean that the key was refused; an empty nick
// as well means that the whole record was.
struct parse_case {
  const char* name;
  std::string payload;
  uint32_t bits;
  const char* nick;
  uint8_t flags;
};

TEST(KeydistCodec, ParseRefusesWhatDoesNotFit) {
  // Refusal has two depths. A size outside 38 to 1062 bytes (38 plus two fields of 512) gives an
  // empty record. Within that range, a bad bit count or field length drops the key but keeps name
  // and flags: lengths 256 and 3 need 259 body bytes, so 258 is refused.
  const parse_case cases[] = {
      {"37 bytes: empty record", raw("Bob", 1, 2048, 0, 0, 0).substr(0, 37), 0, "", 0},
      {"38 bytes, no fields: a zero key", raw("Bob", 1, 2048, 0, 0, 0), 2048, "Bob", 1},
      {"1062 bytes fit", raw("Bob", 1, 4096, 512, 512, 1024), 4096, "Bob", 1},
      {"1063 bytes: empty record", raw("Bob", 1, 4096, 512, 512, 1025), 0, "", 0},
      {"bits 1023", raw("Bob", 1, 1023, 128, 3, 131), 0, "Bob", 1},
      {"bits 1024", raw("Bob", 1, 1024, 128, 3, 131), 1024, "Bob", 1},
      {"bits 4097", raw("Bob", 1, 4097, 128, 3, 131), 0, "Bob", 1},
      {"modulus field of 513", raw("Bob", 1, 2048, 513, 0, 513), 0, "Bob", 1},
      {"exponent field of 513", raw("Bob", 1, 2048, 0, 513, 513), 0, "Bob", 1},
      {"fields longer than the payload", raw("Bob", 1, 2048, 256, 3, 258), 0, "Bob", 1},
      {"unterminated name is cut at 31", raw(std::string(31, 'n'), 0, 2048, 0, 0, 0), 2048,
       "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Exactly sized, so any read beyond the payload is caught by the sanitizer.
    std::unique_ptr<uint8_t[]> buf(new uint8_t[c.payload.size()]);
    std::memcpy(buf.get(), c.payload.data(), c.payload.size());
    const keydist_record r = keydistrequest::parse(buf.get(), c.payload.size());
    EXPECT_EQ(r.key.bits, c.bits);
    EXPECT_STREQ(r.name, c.nick);
    EXPECT_EQ(r.flags, c.flags);
    if (c.bits == 0) {
      const rsa_public_key zero;
      EXPECT_EQ(0, std::memcmp(r.key.modulus, zero.modulus, 512));
      EXPECT_EQ(0, std::memcmp(r.key.exponent, zero.exponent, 512));
    }
  }
  // A null pointer gives the empty record even when the length passed with it would be acceptable.
  EXPECT_EQ(keydistrequest::parse(nullptr, 100).key.bits, 0u);
}

// A node with a profile directory for its public key file, one link, and
// the choice of listening.
class KeydistNode : public ::testing::Test {
 protected:
  // Cached key 0 is the node's own and the tests announce others by a different index. The hash is
  // stored apart from the key, so it has to be set along with it. The link gives replies somewhere
  // to go.
  void SetUp() override {
    ctx().profile_base = dir.file("default");
    ctx().prof.nick = "Server";
    ctx().own_private_key = cached_key(1024, 0);
    private_key_hash(ctx().own_private_key, ctx().own_key_hash);
    n.add_link();
  }
  msg_context& ctx() { return n.ctx(); }
  // Port 0 lets the system choose a free port, so the real one has to be read back from the
  // listener before it is put in the context.
  void listen() {
    ctx().listener = std::make_unique<C_Listen>(ctx(), 0);
    ASSERT_TRUE(ctx().listener->listening());
    ctx().listen_port = ctx().listener->bound_port();
  }
  // A missing file also reads as an empty string here; key_file_exists is what tells the two
  // apart.
  std::string key_file() {
    std::ifstream in(dir.file("default.pr3"));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool key_file_exists() { return std::filesystem::exists(dir.file("default.pr3")); }
  // The key distribution replies the node sent on link 0.
  std::vector<const msg_header*> replies() {
    std::vector<const msg_header*> out;
    for (const msg_header* h : n.sent())
      if (h->type == MSG_KEYDIST_REPLY) out.push_back(h);
    return out;
  }
  // Builds the message as another node would send it. Passing MSG_KEYDIST_REPLY as the type
  // delivers the same record as an answer instead of an announcement.
  msg_header announcement(const rsa_private_key& k, const char* nick, uint8_t flags, uint32_t type = MSG_KEYDIST,
                          uint8_t seed = 1) {
    payload_ref p = keydistrequest::make(ctx().log, record_for(k, nick, flags));
    return fabricate(type, as_string(p), seed);
  }

  // Declared before the node, so it is destroyed after it and the profile directory outlives
  // everything that may use it.
  temp_dir dir;
  lone_node n;
};

struct flags_case {
  int keydistflags;
  int trusted, pending, held;
};

TEST_F(KeydistNode, EachKeydistflagsValue) {
  // Bit 0 decides first: when set, the key is trusted. Without it bit 1 holds the record, and with
  // neither the key becomes pending. So 3 trusts although bit 1 is set, and 4 to 7 repeat 0 to 3
  // because bit 2 makes no difference here.
  const flags_case cases[] = {{0, 0, 1, 0}, {1, 1, 0, 0}, {2, 0, 0, 1}, {3, 1, 0, 0},
                              {4, 0, 1, 0}, {5, 1, 0, 0}, {6, 0, 0, 1}, {7, 1, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keydistflags);
    // Each row gets its own directory and node, since a key already known from an earlier row
    // would not be added again.
    temp_dir d;
    lone_node fresh;
    fresh.ctx().profile_base = d.file("default");
    fresh.ctx().prof.keydistflags = c.keydistflags;
    fresh.ctx().own_private_key = cached_key(1024, 0);
    fresh.add_link();
    const msg_header in = announcement(cached_key(1024, 1), "AnnouncingNodeNick", KEYDIST_LISTENING);
    fresh.deliver(in);
    EXPECT_EQ(int(fresh.ctx().trusted_keys.size()), c.trusted);
    EXPECT_EQ(int(fresh.ctx().pending_keys.size()), c.pending);
    EXPECT_EQ(int(fresh.ctx().node_state.held_key_requests.size()), c.held);
    const bool saved = std::filesystem::exists(d.file("default.pr3"));
    // Trusted and pending keys both reach the key file at once, while a held record stays in
    // memory.
    EXPECT_EQ(saved, c.held == 0);
    // Every value answers the announcement with our own key.
    ASSERT_EQ(fresh.sent().size(), 1u);
    const msg_header& reply = *fresh.sent()[0];
    EXPECT_EQ(reply.type, MSG_KEYDIST_REPLY);
    // The reply carries the GUID of the announcement, which ties it to the message it answers.
    EXPECT_EQ(0, std::memcmp(reply.guid, in.guid, 16));
    const keydist_record own = keydistrequest::parse(reply.payload->data, reply.length);
    EXPECT_EQ(0, std::memcmp(own.key.modulus, cached_key(1024, 0).modulus, 512));
    if (c.trusted || c.pending) {
      const public_key_entry& e = c.trusted ? *fresh.ctx().trusted_keys[0] : *fresh.ctx().pending_keys[0];
      EXPECT_STREQ(e.name, "AnnouncingNodeN");  // first 15 characters
      uint8_t h[20];
      // Hashed afresh from the announced key, so the check covers the hash stored in the entry as
      // well as the choice of list.
      key_hash(rsa_public_part(cached_key(1024, 1)), h);
      EXPECT_EQ(0, std::memcmp(e.key_hash, h, 20));
    }
  }
}

TEST_F(KeydistNode, TrustedKeyIsWrittenToTheKeyFile) {
  ctx().prof.keydistflags = 1;
  n.deliver(announcement(cached_key(1024, 1), "Bob", KEYDIST_LISTENING));
  const std::string text = key_file();
  EXPECT_NE(text.find("KESTA_PUBLIC_KEY 20 1024 Bob\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("KESTA_PENDING"), std::string::npos);
  // The file reads back into the same key.
  clear_public_keys(ctx());
  // PkLoad returns the number of keys it loaded. The lists were emptied just before, so the key
  // found afterwards can only have come from the file.
  EXPECT_EQ(PkLoad(ctx(), nullptr), 1);
  ASSERT_EQ(ctx().trusted_keys.size(), 1u);
  EXPECT_TRUE(is_key_known(ctx(), rsa_public_part(cached_key(1024, 1))));
}

TEST_F(KeydistNode, KnownKeysAddNothingButAreAnswered) {
  ctx().prof.keydistflags = 1;
  auto known = std::make_unique<public_key_entry>();
  known->key = rsa_public_part(cached_key(1024, 1));
  key_hash(known->key, known->key_hash);
  ctx().trusted_keys.push_back(std::move(known));
  auto pend = std::make_unique<public_key_entry>();
  pend->key = rsa_public_part(cached_key(1024, 2));
  key_hash(pend->key, pend->key_hash);
  ctx().pending_keys.push_back(std::move(pend));

  const struct {
    const char* name;
    // Index into the cached keys: 1 was put in the trusted list, 2 in the pending list, and 0 is
    // the node's own.
    int key;
  } cases[] = {{"trusted", 1}, {"pending", 2}, {"own", 0}};
  uint8_t seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    n.deliver(announcement(cached_key(1024, c.key), "Bob", KEYDIST_LISTENING, MSG_KEYDIST, seed++));
  }
  EXPECT_EQ(ctx().trusted_keys.size(), 1u);
  EXPECT_EQ(ctx().pending_keys.size(), 1u);
  // The known keys were placed in the lists by hand, so a file here would mean that an
  // announcement which changed nothing had still caused a save.
  EXPECT_FALSE(key_file_exists());
  EXPECT_EQ(replies().size(), 3u);
}

// An announcement is taken further if its sender listens, or if this node listens and a key came
// with it. A key is added only when that holds and there is one to add, which is why the second
// row is answered with nothing pending.
TEST_F(KeydistNode, ListeningDecidesWhetherToGoOn) {
  ctx().prof.keydistflags = 0;
  const struct {
    const char* name;
    bool we_listen;
    uint8_t their_flags;
    bool with_key;
    bool answered;
    int pending;
  } cases[] = {
      {"they listen", false, KEYDIST_LISTENING, true, true, 1},
      {"they listen, no key", false, KEYDIST_LISTENING, false, true, 0},
      {"nobody listens", false, 0, true, false, 0},
      {"we listen, they send a key", true, 0, true, true, 1},
      {"we listen, no key", true, 0, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir d;
    lone_node fresh;
    fresh.ctx().profile_base = d.file("default");
    fresh.ctx().prof.keydistflags = 0;
    fresh.add_link();
    if (c.we_listen) {
      fresh.ctx().listener = std::make_unique<C_Listen>(fresh.ctx(), 0);
      fresh.ctx().listen_port = fresh.ctx().listener->bound_port();
    }
    std::string payload;
    // make turns a record without a key into an empty payload and would lose the flags. The
    // keyless rows therefore use raw, whose 38 bytes still carry them.
    if (c.with_key) payload = as_string(keydistrequest::make(fresh.ctx().log, record_for(cached_key(1024, 1), "B", c.their_flags)));
    else payload = raw("B", c.their_flags, 0, 0, 0, 0);
    fresh.deliver(fabricate(MSG_KEYDIST, payload));
    EXPECT_EQ(fresh.sent().size(), c.answered ? 1u : 0u);
    EXPECT_EQ(int(fresh.ctx().pending_keys.size()), c.pending);
  }
}

// A reply's key is taken in just as an announced one is, but nothing goes back. Otherwise two
// nodes would keep answering each other.
TEST_F(KeydistNode, RepliesAreNeverAnswered) {
  ctx().prof.keydistflags = 1;
  n.deliver(announcement(cached_key(1024, 1), "Bob", KEYDIST_LISTENING, MSG_KEYDIST_REPLY));
  EXPECT_EQ(ctx().trusted_keys.size(), 1u);
  EXPECT_TRUE(n.sent().empty());
}

// Keys the key file cannot hold would be trusted only until the next
// reload; such keys are not worth adding.
TEST_F(KeydistNode, UnusableKeysAreNotAdded) {
  ctx().prof.keydistflags = 1;
  // This payload parses without refusal into a key of 2048 bits whose modulus and exponent are all
  // zero, so the bit count alone cannot tell the handler that the key is usable. The next one has
  // a modulus but no exponent.
  n.deliver(fabricate(MSG_KEYDIST, raw("Zero", KEYDIST_LISTENING, 2048, 0, 0, 0)));
  std::string mod_only = raw("NoExp", KEYDIST_LISTENING, 1024, 128, 0, 128);
  n.deliver(fabricate(MSG_KEYDIST, mod_only, 2));
  EXPECT_TRUE(ctx().trusted_keys.empty());
  EXPECT_FALSE(key_file_exists());
  // Refusing to add a key does not stop the exchange: both senders still get an answer.
  EXPECT_EQ(replies().size(), 2u);
}

// A damaged block in the key file costs only itself: the keys behind it
// load, and the file is never rewritten while it holds the damage, or the
// rewrite would drop the block for good.
TEST_F(KeydistNode, DamagedKeyBlockIsSkippedAndTheFileKept) {
  auto block_of = [](const rsa_private_key& k, const char* name) {
    public_key_entry e{};
    e.key = rsa_public_part(k);
    std::snprintf(e.name, sizeof e.name, "%s", name);
    std::string text;
    encode_public_key_block(e, false, text);
    return text;
  };
  const std::string a = block_of(cached_key(1024, 2), "alice");
  // The modulus stops after 30 of its 128 bytes.
  const std::string cut = "KESTA_PUBLIC_KEY 20 1024 cut\n" + std::string(60, 'A') + "\nKESTA_PUBLIC_KEY_END\n\n";
  const std::string b = block_of(cached_key(1024, 3), "bob");
  const std::string text = a + cut + b;
  {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // PkLoad opens the file.
    std::ofstream(dir.file("default.pr3"), std::ios::binary) << text;
  }
  clear_public_keys(ctx());
  EXPECT_EQ(PkLoad(ctx(), nullptr), 2);
  for (int k : {2, 3}) {
    uint8_t h[20];
    key_hash(rsa_public_part(cached_key(1024, uint8_t(k))), h);
    EXPECT_NE(find_key_by_hash(ctx(), h, nullptr), nullptr) << k;
  }
  // The damaged block starts on the line after the last line of the first block. The expected
  // number is counted from the encoded text, so it follows any change in the block layout.
  const size_t cut_line = size_t(std::count(a.begin(), a.end(), '\n')) + 1;
  EXPECT_EQ(n.lines("PkLoad: " + dir.file("default.pr3") + ": key block 2 (line " + std::to_string(cut_line) +
                        ") is damaged and was skipped; the file is not rewritten until it is mended (kestakey check)",
                    LOG_CRITICAL),
            1);

  ctx().prof.keydistflags = 1;
  n.deliver(announcement(cached_key(1024, 1), "Carol", KEYDIST_LISTENING));
  EXPECT_TRUE(is_key_known(ctx(), rsa_public_part(cached_key(1024, 1))));
  // The new key is usable in memory, but the file must stay byte for byte as it was, damage
  // included, so that the broken block can still be mended by hand.
  EXPECT_EQ(key_file(), text);
  uint8_t carol[20];
  key_hash(rsa_public_part(cached_key(1024, 1)), carol);
  EXPECT_EQ(n.lines("Received key " + hex_string(carol, 20) + " is trusted for this run only: " + ctx().profile_base +
                        ".pr3 holds a damaged key block and is not rewritten (kestakey check)",
                    LOG_CRITICAL),
            1);
  // An explicit save is refused too and reports it by returning false, so the protection is not
  // limited to keys that arrive in messages.
  EXPECT_FALSE(save_public_keys(ctx()));
  EXPECT_EQ(key_file(), text);

  // Mended on disk and reloaded, the file is written again.
  {
    std::ofstream(dir.file("default.pr3"), std::ios::binary) << a + b;
  }
  clear_public_keys(ctx());
  EXPECT_EQ(PkLoad(ctx(), nullptr), 2);
  // Carol's key never reached the file and was lost when the lists were cleared, so this second
  // announcement adds it anew. That triggers the save, which the clean reload has made possible
  // again.
  n.deliver(announcement(cached_key(1024, 1), "Carol", KEYDIST_LISTENING, MSG_KEYDIST, 2));
  EXPECT_NE(key_file().find("KESTA_PUBLIC_KEY 20 1024 Carol\n"), std::string::npos);
}

TEST_F(KeydistNode, HeldRecordsAreBounded) {
  ctx().prof.keydistflags = 2;
  // Sent as a reply so that the node does not answer each of the many deliveries.
  const msg_header in = announcement(cached_key(1024, 1), "Bob", KEYDIST_LISTENING, MSG_KEYDIST_REPLY);
  for (int i = 0; i < KEYDIST_HELD_MAX + 10; i++) n.deliver(in);
  EXPECT_EQ(ctx().node_state.held_key_requests.size(), size_t(KEYDIST_HELD_MAX));
  EXPECT_STREQ(ctx().node_state.held_key_requests[0]->name, "Bob");
}

TEST_F(KeydistNode, SendOwnKeyAnnouncesWithListeningFlag) {
  listen();
  send_own_key(ctx(), nullptr);
  ASSERT_EQ(n.sent().size(), 1u);
  const msg_header& h = *n.sent()[0];
  EXPECT_EQ(h.type, MSG_KEYDIST);
  EXPECT_EQ(h.ttl, 96);
  const keydist_record r = keydistrequest::parse(h.payload->data, h.length);
  EXPECT_EQ(r.flags, KEYDIST_LISTENING);
  EXPECT_STREQ(r.name, "Server");
  // The lists hold no such key; is_key_known also recognises the node's own, which is why
  // announcing it back to its owner adds nothing.
  EXPECT_TRUE(is_key_known(ctx(), r.key));  // our own

  // Without a loaded key: an empty payload after the warning.
  ctx().own_private_key = rsa_private_key{};
  ctx().listener.reset();
  send_own_key(ctx(), nullptr);
  // sent() keeps the first announcement, so the keyless one is at index 1. It goes out even though
  // its payload is empty.
  ASSERT_EQ(n.sent().size(), 2u);
  EXPECT_EQ(n.sent()[1]->length, 0);
  EXPECT_EQ(n.lines("keydistrequest::make(): bits=0", LOG_WARNING), 1);
}

TEST(KeydistOverLoopback, AnnouncementIsTrustedAndAnsweredOnce) {
  temp_dir d0, d1;
  msgtest::mesh m(2);
  msgtest::use_message_handlers(m);
  msg_context& a = *m.node(0).ctx;
  msg_context& b = *m.node(1).ctx;
  a.profile_base = d0.file("default");
  b.profile_base = d1.file("default");
  a.prof.nick = "AlphaNodeWithALongNick";
  ASSERT_TRUE(m.link(0, 1));
  m.settle();
  // Node 1 forgets node 0's key (the link is up already) and trusts what comes.
  b.trusted_keys.clear();
  b.prof.keydistflags = 1;
  a.listener = std::make_unique<C_Listen>(a, 0);
  a.listen_port = a.listener->bound_port();
  // Linking leaves messages of its own in these lists. They are cleared so that the counts below
  // cover the key exchange alone.
  m.node(0).got.clear();
  m.node(1).got.clear();

  send_own_key(a, nullptr);
  m.settle();
  ASSERT_EQ(b.trusted_keys.size(), 1u);
  EXPECT_STREQ(b.trusted_keys[0]->name, "AlphaNodeWithAL");
  std::ifstream in(d1.file("default.pr3"));
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, "KESTA_PUBLIC_KEY 20 1024 AlphaNodeWithAL");
  // Node 0 got the answer (its own broadcast's reply) and did not answer it.
  ASSERT_EQ(m.node(0).got.size(), 1u);
  EXPECT_EQ(m.node(0).got[0].type, MSG_KEYDIST_REPLY);
  // Node 1 received the announcement and nothing more, which is the proof that node 0 let the
  // reply rest.
  EXPECT_EQ(m.node(1).got.size(), 1u);
}

// Neither node has a listener, so both announcements go out without the listening flag and meet a
// receiver that does not listen either. Carrying a key is not enough in that case.
TEST(KeydistOverLoopback, NodesThatDoNotListenExchangeNothing) {
  msgtest::mesh m(2);
  msgtest::use_message_handlers(m);
  ASSERT_TRUE(m.link(0, 1));
  m.settle();
  m.node(0).got.clear();
  m.node(1).got.clear();
  send_own_key(*m.node(0).ctx, nullptr);
  send_own_key(*m.node(1).ctx, nullptr);
  m.settle();
  // Each saw the other's announcement and dropped it without answer.
  ASSERT_EQ(m.node(0).got.size(), 1u);
  ASSERT_EQ(m.node(1).got.size(), 1u);
  EXPECT_EQ(m.node(0).got[0].type, MSG_KEYDIST);
  EXPECT_EQ(m.node(1).got[0].type, MSG_KEYDIST);
}

}  // namespace
