/*
 * Runs the chat codec and the chat handler at three depths. The codec tests feed raw byte strings
 * to the decoder and compare the encoder's output byte for byte. The node tests deliver one
 * fabricated message to a single node and then inspect what it queued on link 0 and what it
 * logged. The loopback tests join two or three nodes by links and let messages travel until the
 * mesh settles, so a reply can itself cause a reply. In those, the messages recorded while the
 * links come up are cleared before the chat under test is sent.
 */
#include "msg/chat.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/hex.h"
#include "msg/dispatch.h"
#include "tests/msg/node_fixture.h"

namespace {

using msgtest::fabricate;
using msgtest::lone_node;

const char kClientId[] = "0123456789ABCDEF0123456789ABCDEF";

// The length is passed explicitly because the payloads hold zero bytes; building from the pointer
// alone would stop at the first one, turning "al\0bo\0hi\0" into "al".
std::string bytes(const char* s, size_t n) { return std::string(s, n); }

// Decodes a buffer allocated to exactly its length, so reading one byte
// too far is caught by the address sanitizer.
chat_message decode_exact(const std::string& s) {
  // An empty string still gets one byte here, but the decoder is then handed a null pointer with
  // length 0, so that combination is covered too.
  std::unique_ptr<uint8_t[]> buf(new uint8_t[s.size() ? s.size() : 1]);
  std::memcpy(buf.get(), s.data(), s.size());
  return chat_decode(s.empty() ? nullptr : buf.get(), s.size());
}

// One payload and the fields it must decode to. A null text and an empty text are different
// results: the first means the payload ended with the recipient, the second that a text was there
// but held no characters.
struct decode_case {
  const char* name;
  std::string payload;
  const char* from;
  const char* to;
  const char* text;  // nullptr: none
};

// Two rules meet in these cases. A name too long for its field is cut, yet decoding goes on after
// that name's own zero, so the 50-byte sender does not spoil "bo" and "hi". A string that runs to
// the end of the payload without a zero gives up its last byte to the terminator: "hello" becomes
// "hell", "alice" becomes "alic", and the single byte "h" becomes an empty text.
TEST(ChatCodec, DecodeCutsAndEndsAsItMust) {
  const std::string nick50(50, 'n');
  const std::string to45(45, 't');
  const decode_case cases[] = {
      {"plain", bytes("al\0bo\0hi\0", 9), "al", "bo", "hi"},
      {"sender of 50 cut to 31, rest still read", nick50 + bytes("\0bo\0hi\0", 7), "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn",
       "bo", "hi"},
      {"recipient of 45 cut to 40", bytes("al\0", 3) + to45 + bytes("\0hi\0", 4), "al",
       "tttttttttttttttttttttttttttttttttttttttt", "hi"},
      {"text without zero loses its last byte", bytes("al\0bo\0hello", 11), "al", "bo", "hell"},
      {"text of one byte without zero", bytes("al\0bo\0h", 7), "al", "bo", ""},
      {"bytes after the text's zero are ignored", bytes("al\0bo\0hi\0junk", 13), "al", "bo", "hi"},
      {"nothing after to", bytes("al\0bo\0", 6), "al", "bo", nullptr},
      {"to without zero", bytes("al\0bob", 6), "al", "bo", nullptr},
      {"from without zero", bytes("alice", 5), "alic", "", nullptr},
      {"from of 40 without zero cut to 31", std::string(40, 'x'), "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", "", nullptr},
      {"empty payload", std::string(), "", "", nullptr},
      {"three empty strings", bytes("\0\0\0", 3), "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const chat_message m = decode_exact(c.payload);
    EXPECT_STREQ(m.from, c.from);
    EXPECT_STREQ(m.to, c.to);
    // Stops the test on a mismatch, because the text is dereferenced just below and must not be
    // read when it is absent.
    ASSERT_EQ(m.text.has_value(), c.text != nullptr);
    if (c.text) {
      EXPECT_EQ(*m.text, c.text);
    }
  }
}

TEST(ChatCodec, EncodeGoldenAndLimit) {
  chat_message m;
  std::strcpy(m.from, "al");
  std::strcpy(m.to, "bo");
  m.text = "hi";
  payload_ref p = chat_encode(m);
  ASSERT_TRUE(p);
  // The lengths add up to 3 + 3 + 3 = 9, each string taking one byte more for its zero.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p->data), size_t(p->length)), bytes("al\0bo\0hi\0", 9));

  m.text.reset();  // none goes out as an empty text
  p = chat_encode(m);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p->data), size_t(p->length)), bytes("al\0bo\0\0", 7));

  m.text = std::string(2048 - 7, 'x');  // 2 + 2 + 2041 + 3 = 2048
  EXPECT_TRUE(chat_encode(m));
  // One character more makes 2049 bytes, and the encoder refuses with an empty handle instead of
  // cutting the text.
  m.text->push_back('x');
  EXPECT_FALSE(chat_encode(m)) << "a broadcast above 2048 bytes would cost us the link";

  // A chat reply carries the bare nick, cut to 31 bytes. The zero is not sent, which is why an
  // empty nick gives a payload of length 0.
  payload_ref r = chat_reply_encode(std::string(40, 'k'));
  EXPECT_EQ(r->length, 31);
  EXPECT_EQ(chat_reply_encode("")->length, 0);
}

// Below 1024 the share is shown in whole MB, from there on in GB with one decimal that is cut, not
// rounded: 2047 / 1024 is 1.999 and must print as 1.9. Zero yields no text, so the who-is answer
// can append the result as it is. The largest 32-bit value shows that the tenths are worked out
// without overflow.
TEST(ChatWhois, ShareTexts) {
  const struct {
    uint32_t mb;
    const char* text;
  } cases[] = {{0, ""},
               {1, ", 1 MB public"},
               {1023, ", 1023 MB public"},
               {1024, ", 1.0 GB public"},
               {1536, ", 1.5 GB public"},
               {2047, ", 1.9 GB public"},
               {0xFFFFFFFFu, ", 4194303.9 GB public"}};
  for (const auto& c : cases) EXPECT_EQ(whois_share_text(c.mb), c.text) << c.mb;
}

class ChatNode : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx().prof.nick = "Alpha";
    std::strcpy(ctx().prof.client_id_text, kClientId);
    // The hash bytes run from A0 to B3, so its hex form contains letters and the comparison in
    // either letter case has something to differ in.
    for (int i = 0; i < 20; i++) ctx().own_key_hash[i] = uint8_t(0xA0 + i);
    hex_encode(ctx().own_key_hash, 20, hash_hex);
    n.add_link();
  }
  msg_context& ctx() { return n.ctx(); }

  // Builds a payload by hand, independent of the encoder, so that a fault shared by encoder and
  // decoder could not hide in the node tests.
  static std::string chat(const std::string& from, const std::string& to, const std::string& text) {
    return from + '\0' + to + '\0' + text + '\0';
  }
  // The chats the node sent on link 0, decoded.
  std::vector<chat_message> chats_sent() {
    std::vector<chat_message> out;
    for (const msg_header* h : n.sent())
      if (h->type == MSG_CHAT) out.push_back(chat_decode(h->payload->data, h->length));
    return out;
  }
  // Counts by adding the result of the comparison, 1 for an acknowledgement and 0 for anything
  // else.
  int replies_sent() {
    int k = 0;
    for (const msg_header* h : n.sent()) k += h->type == MSG_CHAT_REPLY;
    return k;
  }

  lone_node n;
  // Forty hex digits for the 20 hash bytes, and the terminating zero.
  char hash_hex[41];
};

// The three ways to name this node differ in how they treat length. The nick must match as a
// whole, so "Alph" and "Alphas" both fail. The client id has to match over its 32 characters but
// may be followed by more, so "XYZ" behind it is accepted while 31 characters are not. A key hash
// one digit short is refused. Letter case is ignored for all three.
TEST_F(ChatNode, AddressedByNickClientIdOrKeyHash) {
  std::string lower_hash = hash_hex;
  for (char& c : lower_hash) c = char(std::tolower(static_cast<unsigned char>(c)));
  const struct {
    std::string to;
    bool me;
  } cases[] = {
      {"Alpha", true},
      {"aLPHA", true},
      {"Alph", false},
      {"Alphas", false},
      {kClientId, true},
      {"0123456789abcdef0123456789abcdef", true},
      {std::string(kClientId) + "XYZ", true},
      {std::string(kClientId, 31), false},
      {hash_hex, true},
      {lower_hash, true},
      {std::string(hash_hex, 39), false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    chat_message m;
    std::snprintf(m.to, sizeof m.to, "%s", c.to.c_str());
    EXPECT_EQ(is_addressed_to_me(ctx(), m), c.me);
  }
  // Without a nick an empty recipient names nobody.
  ctx().prof.nick.clear();
  chat_message empty;
  EXPECT_FALSE(is_addressed_to_me(ctx(), empty));
}

// The exact text "/whois" takes a path of its own: the answer is a chat to the sender's name, with
// no acknowledgement and no log line. No share total is set up here, and the closing parenthesis
// follows the build number directly.
TEST_F(ChatNode, WhoisByNickInOtherCaseIsAnswered) {
  n.deliver(fabricate(MSG_CHAT, chat("bob", "ALPHA", "/whois")));
  const auto sent = chats_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_STREQ(sent[0].from, "Alpha");
  EXPECT_STREQ(sent[0].to, "bob");
  EXPECT_EQ(*sent[0].text, std::string("/iam/KESTA User [") + kClientId + "/" + hash_hex +
                               "] (KESTA Server v1.5 beta2 (build 407))");
  EXPECT_EQ(replies_sent(), 0);
  EXPECT_EQ(n.lines("privmsg(bob): /whois"), 0);
}

TEST_F(ChatNode, WhoisShowsUserInfoAndShare) {
  ctx().settings->set_string("userinfo", "files of the club");
  // 1536 MB comes out as 1.5 GB in the answer, through the same text function that the share cases
  // check.
  ctx().msg.whois_total_mb = [](msg_context&) { return uint32_t(1536); };
  n.deliver(fabricate(MSG_CHAT, chat("bob", kClientId, "/whois")));
  const auto sent = chats_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(*sent[0].text, std::string("/iam/files of the club [") + kClientId + "/" + hash_hex +
                               "] (KESTA Server v1.5 beta2 (build 407), 1.5 GB public)");
}

// When the answer is too long, the user info gives way and the fixed tail survives whole, so the
// ids and the version stay readable. The sender's name has the full 31 characters, which makes the
// recipient field of the answer as long as it can be while the message must still fit a broadcast.
TEST_F(ChatNode, LongUserInfoIsCutToFitTheLine) {
  ctx().settings->set_string("userinfo", std::string(3000, 'u').c_str());
  ctx().msg.whois_total_mb = [](msg_context&) { return uint32_t(2047); };
  n.deliver(fabricate(MSG_CHAT, chat(std::string(31, 'b'), "Alpha", "/whois")));
  ASSERT_EQ(n.sent().size(), 1u);
  const msg_header& h = *n.sent()[0];
  EXPECT_LE(h.length, MSG_MAX_BCAST_PAYLOAD);
  const chat_message m = chat_decode(h.payload->data, h.length);
  ASSERT_TRUE(m.text);
  EXPECT_EQ(m.text->size(), size_t(CHAT_WHOIS_BUFFER - 1));
  EXPECT_EQ(m.text->substr(0, 6), "/iam/u");
  const std::string end = "] (KESTA Server v1.5 beta2 (build 407), 1.9 GB public)";
  EXPECT_EQ(m.text->substr(m.text->size() - end.size()), end);
}

// "/WHOIS" and "/whois x" show that the who-is match is exact in letter case and in length;
// anything else addressed to the node is logged and gets two messages back. A chat that ends after
// the recipient is treated like one with an empty text.
TEST_F(ChatNode, OtherPrivateMessagesGetTheAutoReplyAndAnAcknowledgement) {
  const struct {
    const char* name;
    std::string payload;
    const char* logged;
  } cases[] = {
      {"capitals", chat("bob", "alpha", "/WHOIS"), "privmsg(bob): /WHOIS"},
      {"more text", chat("bob", "alpha", "/whois x"), "privmsg(bob): /whois x"},
      {"by client id", chat("bob", std::string(kClientId) + "++", "hello"), "privmsg(bob): hello"},
      {"by key hash", chat("bob", hash_hex, "hi there"), "privmsg(bob): hi there"},
      {"no text", std::string("bob\0alpha\0", 10), "privmsg(bob): "},
      // Line breaks from a peer cannot split the line or forge another.
      {"line breaks", chat("bob", "alpha", "hi\n(1)Console :x"), "privmsg(bob): hi?(1)Console :x"},
  };
  uint8_t seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new node for each case keeps the sent messages and log lines of earlier cases out of the
    // counts below.
    lone_node fresh;
    fresh.ctx().prof.nick = "Alpha";
    std::strcpy(fresh.ctx().prof.client_id_text, kClientId);
    std::memcpy(fresh.ctx().own_key_hash, ctx().own_key_hash, 20);
    fresh.add_link();
    const msg_header in = fabricate(MSG_CHAT, c.payload, seed++);
    fresh.deliver(in);
    EXPECT_EQ(fresh.lines(c.logged, LOG_CONSOLE), 1);
    const auto sent = fresh.sent();
    ASSERT_EQ(sent.size(), 2u);
    // The reply overtakes the chat in the queue by priority; both were sent.
    const msg_header* chat_out = sent[0]->type == MSG_CHAT ? sent[0] : sent[1];
    const msg_header* ack = sent[0]->type == MSG_CHAT ? sent[1] : sent[0];
    const chat_message m = chat_decode(chat_out->payload->data, chat_out->length);
    EXPECT_STREQ(m.from, "Alpha");
    EXPECT_STREQ(m.to, "bob");
    EXPECT_EQ(*m.text, "[autoreply] I am but a dumb server");
    ASSERT_EQ(ack->type, MSG_CHAT_REPLY);
    // The acknowledgement repeats the GUID of the incoming chat, which ties it to the message it
    // answers.
    EXPECT_EQ(0, std::memcmp(ack->guid, in.guid, 16));
    EXPECT_EQ(lone_node::payload_of(*ack), "Alpha");
  }
}

// A nick that begins with a dot can still be addressed, in any letter case, and still sends the
// auto-reply under that name. What it suppresses is the acknowledgement.
TEST_F(ChatNode, HiddenNickAutoRepliesWithoutAcknowledgement) {
  ctx().prof.nick = ".hidden";
  n.deliver(fabricate(MSG_CHAT, chat("bob", ".HIDDEN", "psst")));
  const auto sent = chats_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_STREQ(sent[0].from, ".hidden");
  EXPECT_EQ(*sent[0].text, CHAT_AUTOREPLY_TEXT);
  EXPECT_EQ(replies_sent(), 0);
}

// A well-formed chat for somebody else and a broken payload must both leave no trace, neither a
// message nor a log line. In "bob\0alp" the recipient lacks its zero and decodes to "al", which
// names nobody here.
TEST_F(ChatNode, MessagesForOthersAndJunkAreDropped) {
  const std::string cases[] = {
      chat("bob", "carol", "/whois"), chat("bob", "carol", "hello"), std::string(),
      std::string("bob"),             std::string("bob\0alp", 7),   std::string(2048, '\xff'),
  };
  uint8_t seed = 1;
  for (const auto& c : cases) n.deliver(fabricate(MSG_CHAT, c, seed++));
  EXPECT_TRUE(n.sent().empty());
  EXPECT_TRUE(n.node.lines.empty());
}

TEST(ChatOverLoopback, WhoisAndPrivateMessageTravelBack) {
  msgtest::mesh m(2);
  msgtest::use_message_handlers(m);
  m.node(1).on_dispatch = nullptr;  // node 1 plays a client: it only records
  m.node(0).ctx->prof.nick = "Alpha";
  m.node(1).ctx->prof.nick = "Bravo";
  ASSERT_TRUE(m.link(1, 0));
  m.settle();
  m.node(1).got.clear();

  // Sends a chat from node 1 and waits until the mesh is quiet. The header is returned as send()
  // left it, since its GUID is later compared with the one in the acknowledgement.
  auto send_chat = [&](const std::string& text) {
    chat_message c;
    std::strcpy(c.from, "Bravo");
    std::strcpy(c.to, "alpha");
    c.text = text;
    msg_header h;
    h.payload = chat_encode(c);
    h.type = MSG_CHAT;
    h.length = uint16_t(h.payload->length);
    (void)m.node(1).ctx->links->send(h);
    m.settle();
    return h;
  };
  send_chat("/whois");
  ASSERT_EQ(m.node(1).got.size(), 1u);
  EXPECT_EQ(m.node(1).got[0].type, MSG_CHAT);
  const chat_message who = chat_decode(reinterpret_cast<const uint8_t*>(m.node(1).got[0].payload.data()),
                                       m.node(1).got[0].payload.size());
  EXPECT_EQ(who.text->substr(0, 17), "/iam/KESTA User [");

  m.node(1).got.clear();
  const msg_header sent = send_chat("are you there?");
  EXPECT_EQ(m.node(0).count_lines("privmsg(Bravo): are you there?", LOG_CONSOLE), 1);
  // The auto-reply and the acknowledgement may arrive in either order, so the loop searches by
  // type instead of relying on a position.
  ASSERT_EQ(m.node(1).got.size(), 2u);
  int acks = 0;
  for (const auto& d : m.node(1).got) {
    if (d.type != MSG_CHAT_REPLY) continue;
    acks++;
    EXPECT_EQ(0, std::memcmp(d.guid, sent.guid, 16));
    EXPECT_EQ(d.payload, "Alpha");
  }
  EXPECT_EQ(acks, 1);
}

// Two servers auto-replying to each other would flood the mesh for ever;
// one forged chat naming the other server as sender must not start that.
TEST(ChatOverLoopback, TwoServersDoNotAutoReplyToEachOtherForEver) {
  msgtest::mesh m(3);
  msgtest::use_message_handlers(m);
  m.node(0).ctx->prof.nick = "Alpha";
  m.node(1).ctx->prof.nick = "Bravo";
  m.node(2).on_dispatch = nullptr;  // the forger
  // Both links end at node 0, so the forger has no link to Bravo and reaches Alpha first.
  ASSERT_TRUE(m.link(2, 0));
  ASSERT_TRUE(m.link(1, 0));
  m.settle();
  for (int i = 0; i < 3; i++) m.node(i).got.clear();

  // Who ends up with the other's auto-reply: Bravo for the private
  // message (Alpha auto-replies to it), Alpha for the who-is (Bravo
  // auto-replies to Alpha's answer).
  const struct {
    const char* name;
    const char* text;
    int ends_at;
    const char* line;
  } cases[] = {{"forged private message", "hello", 1, "privmsg(Alpha): [autoreply] I am but a dumb server"},
               {"forged who-is", "/whois", 0, "privmsg(Bravo): [autoreply] I am but a dumb server"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    chat_message forged;
    std::strcpy(forged.from, "Bravo");
    std::strcpy(forged.to, "Alpha");
    forged.text = c.text;
    msg_header h;
    h.payload = chat_encode(forged);
    h.type = MSG_CHAT;
    h.length = uint16_t(h.payload->length);
    (void)m.node(2).ctx->links->send(h);
    m.settle(400);
    int chats = 0;
    for (int i = 0; i < 2; i++)
      for (const auto& d : m.node(i).got) chats += d.type == MSG_CHAT;
    // The who-is chain alone puts three chats at the two servers: the forged one, Alpha's answer
    // and Bravo's auto-reply to it. A loop would run well past the limit of four.
    EXPECT_LE(chats, 4);
    EXPECT_EQ(m.node(c.ends_at).count_lines(c.line, LOG_CONSOLE), 1);
    // The second case counts from zero again, both in the recorded messages and in the log lines.
    for (int i = 0; i < 3; i++) {
      m.node(i).got.clear();
      m.node(i).lines.clear();
    }
  }
}

}  // namespace
