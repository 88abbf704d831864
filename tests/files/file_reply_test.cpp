/*
 * Checks the wire form of filesendreply in both directions: encoded bytes against hand-written
 * ones, and decoded payloads against the fields and log lines they must leave. The payload's shape
 * selects the form. Fewer than four bytes are an error whose code is the length; longer ones begin
 * with a little-endian chunk number, and FILESENDREPLY_HEADER in that place marks a header. The
 * fixture's encoded() and parse() carry payloads in and out, and both log into one captured_log,
 * so tests that expect a line clear it before each case.
 */
#include "files/file_reply.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/log.h"
#include "net/address_policy.h"
#include "platform/clock.h"

namespace {

using bytes = std::vector<uint8_t>;

// A log whose lines (after the time stamp) are kept for the test.
struct captured_log {
  captured_log() : log(clock) {
    log.close();
    log.threshold = 9;
    // The lambda holds this, so a captured_log must not be copied or moved: the new object's sink
    // would still write into the old one's lines.
    log.sink = [this](int level, const std::string& line) {
      const size_t p = line.find("> ");
      lines.push_back({level, p == std::string::npos ? line : line.substr(p + 2)});
    };
  }
  // Declared before the log because members are constructed in this order and the log takes the
  // clock.
  manual_clock clock;
  C_Log log;
  std::vector<std::pair<int, std::string>> lines;
};

class FileReplyTest : public ::testing::Test {
 protected:
  bytes encoded(const filesendreply& r) {
    // A refused encoding comes back as an empty vector; otherwise encoded_size() has to agree with
    // the payload really made.
    payload_ref p = r.make(out.log);
    if (!p) return {};
    EXPECT_EQ(size_t(p->length), r.encoded_size());
    return bytes(p->data, p->data + p->length);
  }
  // Decodes from a heap buffer of exactly the payload's size.
  filesendreply_form parse(filesendreply& r, const bytes& b) {
    bytes copy(b);
    // Empty input goes in as a null pointer with length 0, so parse must look at the length first.
    // With an exact-size allocation, a memory checker can notice a read past the end.
    return r.parse(out.log, copy.empty() ? nullptr : copy.data(), copy.size());
  }
  static filesendreply& header_sample(filesendreply& r) {
    r.chunk = FILESENDREPLY_HEADER;
    r.size_low = 0x11223344;
    r.size_high = 0x00000001;
    r.ctime = 1000000001;
    r.mtime = 0x66778899u;
    r.nchunks = 64;
    for (int i = 0; i < 20; i++) r.sha[i] = uint8_t(0xC0 + i);
    // ip is held in network byte order and leaves as 198, 51, 100, 7, while port is sent low byte
    // first, 0xCD then 0xAB.
    r.ip = ipv4_to_net(0xC6336407);  // 198.51.100.7
    r.port = 0xABCD;
    r.set_nick("server");
    return r;
  }
  captured_log out;
};

TEST_F(FileReplyTest, HeaderGoldenBytes) {
  auto r = std::make_unique<filesendreply>();
  const bytes got = encoded(header_sample(*r));
  // The fixed fields end at offset 50: 12 bytes here, 12 for the two times and the chunk count, 20
  // of sha, 4 of ip and 2 of port.
  bytes want = {0xFF, 0xFF, 0xFF, 0xFF, 0x44, 0x33, 0x22, 0x11, 0x01, 0, 0, 0};
  const uint32_t t[] = {1000000001u, 0x66778899u, 64u};
  for (uint32_t v : t) want.insert(want.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
  for (int i = 0; i < 20; i++) want.push_back(uint8_t(0xC0 + i));
  want.insert(want.end(), {198, 51, 100, 7, 0xCD, 0xAB});
  for (char c : std::string("server")) want.push_back(uint8_t(c));
  want.resize(FILESENDREPLY_HEADER_LEN, 0);
  EXPECT_EQ(got, want);
}

TEST_F(FileReplyTest, DataAndErrorGoldenBytes) {
  auto r = std::make_unique<filesendreply>();
  r->chunk = 0x01020304;
  const uint8_t d[] = {9, 8, 7};
  ASSERT_TRUE(r->set_data(out.log, d, 3));
  EXPECT_EQ(encoded(*r), (bytes{4, 3, 2, 1, 9, 8, 7}));

  r->chunk = 0;
  ASSERT_TRUE(r->set_data(out.log, nullptr, 0));
  EXPECT_EQ(encoded(*r), (bytes{0, 0, 0, 0}));

  // The code is the payload length; anything outside 1 .. 3 is clamped.
  struct tc {
    int error;
    size_t len;
  } cases[] = {{1, 1}, {2, 2}, {3, 3}, {7, 3}, {-4, 1}};
  for (const tc& c : cases) {
    // r still has chunk 0 from above, so this also shows that a non-zero error takes precedence
    // over a data chunk.
    r->error = c.error;
    EXPECT_EQ(encoded(*r), bytes(c.len, 0)) << c.error;
  }
}

TEST_F(FileReplyTest, RoundTripOfEveryForm) {
  auto h = std::make_unique<filesendreply>();
  // One object receives all three decodes, so each has to replace what the one before left.
  auto back = std::make_unique<filesendreply>();
  ASSERT_EQ(parse(*back, encoded(header_sample(*h))), FILESENDREPLY_FORM_HEADER);
  EXPECT_EQ(back->chunk, FILESENDREPLY_HEADER);
  EXPECT_EQ(back->size_low, h->size_low);
  EXPECT_EQ(back->size_high, h->size_high);
  EXPECT_EQ(back->ctime, h->ctime);
  EXPECT_EQ(back->mtime, h->mtime);
  EXPECT_EQ(back->nchunks, h->nchunks);
  EXPECT_EQ(0, std::memcmp(back->sha, h->sha, 20));
  EXPECT_EQ(back->ip, h->ip);
  EXPECT_EQ(back->port, h->port);
  EXPECT_STREQ(back->nick, "server");

  auto d = std::make_unique<filesendreply>();
  d->chunk = 77;
  bytes full(FILESENDREPLY_CHUNK_SIZE);
  for (size_t i = 0; i < full.size(); i++) full[i] = uint8_t(i * 7);
  ASSERT_TRUE(d->set_data(out.log, full.data(), int(full.size())));
  ASSERT_EQ(parse(*back, encoded(*d)), FILESENDREPLY_FORM_DATA);
  EXPECT_EQ(back->chunk, 77);
  ASSERT_EQ(back->data_len, FILESENDREPLY_CHUNK_SIZE);
  EXPECT_EQ(0, std::memcmp(back->data, full.data(), full.size()));

  auto e = std::make_unique<filesendreply>();
  e->error = FILESENDREPLY_ERR_ABORTED;
  ASSERT_EQ(parse(*back, encoded(*e)), FILESENDREPLY_FORM_ERROR);
  EXPECT_EQ(back->error, 2);
  EXPECT_TRUE(out.lines.empty());
}

// Every decoding rule, by payload shape.
TEST_F(FileReplyTest, DecodingRules) {
  struct tc {
    const char* what;
    bytes payload;
    filesendreply_form form;
    int error;
    int32_t chunk;
    int data_len;
    const char* nick;
    const char* line;  // level-4 line, or nullptr
  };
  bytes header49(49, 0), header50(50, 0), header80(80, 0), header81(81, 0), header_unterminated(81, 'n');
  // Four FF bytes read as chunk -1, the header mark. The 5 in size_low tells later whether the
  // header fields were really decoded.
  for (bytes* b : {&header49, &header50, &header80, &header81, &header_unterminated}) {
    (*b)[0] = (*b)[1] = (*b)[2] = (*b)[3] = 0xFF;
    (*b)[4] = 5;  // size_low
    (*b)[5] = (*b)[6] = (*b)[7] = 0;
  }
  // At 80 bytes the nick is one byte short and has to be ignored, which the z's would reveal; from
  // 81 bytes it is read.
  for (size_t i = 50; i < 80; i++) header80[i] = 'z';
  std::memcpy(&header81[50], "srv", 3);
  bytes data_max(4 + 4096, 1), data_over(4 + 4097, 1);
  data_max[0] = data_over[0] = 3;
  data_max[1] = data_max[2] = data_max[3] = data_over[1] = data_over[2] = data_over[3] = 0;
  // The table keeps just a pointer to these characters, so the string has to outlive it.
  const std::string nick31(31, 'n');
  // An error's bytes are ignored and its length is the code, so {9, 9, 9} is error 3. Logged
  // lengths leave out the four chunk bytes: a header of 49 gives 45, and 4101 bytes of data
  // payload give 4097.
  const tc cases[] = {
      {"empty", {}, FILESENDREPLY_FORM_ERROR, 0, FILESENDREPLY_HEADER, 0, "", nullptr},
      {"1 byte", {9}, FILESENDREPLY_FORM_ERROR, 1, FILESENDREPLY_HEADER, 0, "", nullptr},
      {"3 bytes", {9, 9, 9}, FILESENDREPLY_FORM_ERROR, 3, FILESENDREPLY_HEADER, 0, "", nullptr},
      {"chunk only", {5, 0, 0, 0}, FILESENDREPLY_FORM_DATA, 0, 5, 0, "", nullptr},
      {"high chunk", {0xFE, 0xFF, 0xFF, 0xFF, 1}, FILESENDREPLY_FORM_DATA, 0, -2, 1, "", nullptr},
      {"4096 data", data_max, FILESENDREPLY_FORM_DATA, 0, 3, 4096, "", nullptr},
      {"4097 data", data_over, FILESENDREPLY_FORM_BAD, 0, 3, 0, "",
       "filesendreply: data length out of range, 4097"},
      {"header 4", {0xFF, 0xFF, 0xFF, 0xFF}, FILESENDREPLY_FORM_BAD, 0, FILESENDREPLY_HEADER, 0, "",
       "filesendreply: got packet that is a header, with length of 0"},
      {"header 49", header49, FILESENDREPLY_FORM_BAD, 0, FILESENDREPLY_HEADER, 0, "",
       "filesendreply: got packet that is a header, with length of 45"},
      {"header 50", header50, FILESENDREPLY_FORM_HEADER, 0, FILESENDREPLY_HEADER, 0, "", nullptr},
      {"header 80", header80, FILESENDREPLY_FORM_HEADER, 0, FILESENDREPLY_HEADER, 0, "", nullptr},
      {"header 81", header81, FILESENDREPLY_FORM_HEADER, 0, FILESENDREPLY_HEADER, 0, "srv", nullptr},
      {"nick unterminated", header_unterminated, FILESENDREPLY_FORM_HEADER, 0, FILESENDREPLY_HEADER, 0,
       nick31.c_str(), nullptr},
  };
  for (const tc& c : cases) {
    out.lines.clear();
    auto r = std::make_unique<filesendreply>();
    // Leftovers of an earlier decode must not survive.
    header_sample(*r);
    r->data_len = 10;
    EXPECT_EQ(parse(*r, c.payload), c.form) << c.what;
    EXPECT_EQ(r->error, c.error) << c.what;
    EXPECT_EQ(r->chunk, c.chunk) << c.what;
    EXPECT_EQ(r->data_len, c.data_len) << c.what;
    EXPECT_STREQ(r->nick, c.nick) << c.what;
    if (c.form == FILESENDREPLY_FORM_HEADER) {
      EXPECT_EQ(r->size_low, 5u) << c.what;
    } else {
      // The 49-byte header carries size_low 5 too, but a refused payload must leave zero rather
      // than half-decoded fields.
      EXPECT_EQ(r->size_low, 0u) << c.what;
    }
    if (c.line) {
      ASSERT_EQ(out.lines.size(), 1u) << c.what;
      EXPECT_EQ(out.lines[0].first, LOG_WARNING);
      EXPECT_EQ(out.lines[0].second, c.line);
    } else {
      EXPECT_TRUE(out.lines.empty()) << c.what;
    }
  }
}

TEST_F(FileReplyTest, SetDataRefusesOutOfRangeLengths) {
  auto r = std::make_unique<filesendreply>();
  const uint8_t d[] = {1, 2};
  // Gives the refused calls below something to damage: they must leave both the length and the
  // bytes as they were.
  ASSERT_TRUE(r->set_data(out.log, d, 2));
  bytes big(5000, 3);
  for (int len : {-1, 4097}) {
    out.lines.clear();
    EXPECT_FALSE(r->set_data(out.log, big.data(), len));
    EXPECT_EQ(r->data_len, 2);
    EXPECT_EQ(r->data[0], 1);
    ASSERT_EQ(out.lines.size(), 1u);
    EXPECT_EQ(out.lines[0].first, LOG_WARNING);
    EXPECT_EQ(out.lines[0].second, "filesendreply::set_data() data length out of range, " + std::to_string(len));
  }
}

// A data length set by hand beyond a chunk gives no payload at all: an
// empty one would arrive as an error reply of code 0.
TEST_F(FileReplyTest, MakeRefusesOversizedData) {
  auto r = std::make_unique<filesendreply>();
  r->chunk = 1;
  for (int len : {4097, -3}) {
    out.lines.clear();
    r->data_len = len;
    EXPECT_EQ(r->encoded_size(), 0u);
    EXPECT_FALSE(r->make(out.log));
    ASSERT_EQ(out.lines.size(), 1u);
    EXPECT_EQ(out.lines[0].second, "filesendreply::make() data length = " + std::to_string(len));
  }
  // An error or a header does not look at data_len.
  r->error = 1;
  EXPECT_EQ(encoded(*r), bytes(1, 0));
  r->error = 0;
  r->chunk = FILESENDREPLY_HEADER;
  EXPECT_EQ(encoded(*r).size(), FILESENDREPLY_HEADER_LEN);
}

TEST_F(FileReplyTest, EncodeIntoTooSmallBufferWritesNothing) {
  auto r = std::make_unique<filesendreply>();
  // One byte less than a header. The 0xEE fill would show even a single byte written before the
  // room was checked.
  bytes buf(FILESENDREPLY_HEADER_LEN - 1, 0xEE);
  EXPECT_EQ(r->encode(buf.data(), buf.size(), out.log), 0u);
  for (uint8_t b : buf) ASSERT_EQ(b, 0xEE);
}

TEST_F(FileReplyTest, DataPayloadHasRoomAfterTheChunkNumber) {
  payload_ref p = filesendreply::make_data_payload(0x0A0B0C0D, 4096);
  ASSERT_TRUE(p);
  // 4 bytes of chunk number plus 4096 of data. The number goes out low byte first, so 0x0D is at
  // index 0 and 0x0A at index 3.
  EXPECT_EQ(p->length, 4100);
  EXPECT_EQ(p->data[0], 0x0D);
  EXPECT_EQ(p->data[3], 0x0A);
  EXPECT_EQ(p->data[4], 0);
  EXPECT_TRUE(filesendreply::make_data_payload(5, 0));
  EXPECT_FALSE(filesendreply::make_data_payload(5, 4097));
  EXPECT_FALSE(filesendreply::make_data_payload(5, -1));
  // Data under this number would be taken for a header by the decoder.
  EXPECT_FALSE(filesendreply::make_data_payload(FILESENDREPLY_HEADER, 10));
}

TEST_F(FileReplyTest, NickFollowsTheRequestRule) {
  auto r = std::make_unique<filesendreply>();
  r->set_nick("srv");
  // An empty nick or one with a leading dot is ignored and the former one stays. One that is too
  // long is cut instead, here from 40 characters to 31.
  r->set_nick(".hidden");
  r->set_nick("");
  EXPECT_STREQ(r->nick, "srv");
  r->set_nick(std::string(40, 'q').c_str());
  EXPECT_EQ(std::string(r->nick), std::string(31, 'q'));
}

}  // namespace
