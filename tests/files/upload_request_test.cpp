/*
 * Checks the packed form of an upload request, then what the dispatcher does with one that arrives
 * from a peer. The codec tests build bytes by hand or with make(), parse them and compare fields
 * and log lines. The gate tests set options on a node, then push requests through offer(), which
 * packs one and passes it to offer_payload() and on to dispatch_message(). The outcome is read
 * from shared node state: the list of running downloads, the held requests, the log lines and the
 * tree on disk. Options have to be set before the offer they should affect.
 */
#include "files/upload_request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/log.h"
#include "tests/files/recv_fixture.h"

namespace {

using recvtest::exists;
using recvtest::recv_node;

// Collects log output as "level text" strings, cutting everything up to and including the first ">
// " so that a test can compare the message alone. The sink captures this, so an object must stay
// where it was built. The clock is declared before the log because the log is constructed from it.
struct captured_log {
  captured_log() : log(clock) {
    log.close();
    log.threshold = 9;
    log.sink = [this](int level, const std::string& line) {
      lines.push_back(std::to_string(level) + " " + line.substr(line.find("> ") + 2));
    };
  }
  manual_clock clock;
  C_Log log;
  std::vector<std::string> lines;
};

// Builds a request whose fixed fields are all zero and whose path is path_len copies of fill.
// Tests then poke single fields at their byte offsets, which checks the layout without going
// through make().
std::string wire(size_t path_len, uint8_t fill = 'p') {
  std::string s(UPLOADREQUEST_FIXED + path_len, '\0');
  for (size_t i = UPLOADREQUEST_FIXED; i < s.size(); i++) s[i] = char(fill);
  return s;
}

uploadrequest parse(captured_log& c, const std::string& s) {
  return uploadrequest::parse(c.log, reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// The fixed part is 91 bytes and at least one path byte must follow, so 92 is the shortest request
// accepted. The longest is 91 + 2048 = 2139. Both edges are tested from either side.
TEST(UploadRequestCodec, LengthLimits) {
  const struct {
    size_t len;
    bool accepted;
  } cases[] = {{0, false}, {91, false}, {92, true}, {1000, true}, {2139, true}, {2140, false}, {4096, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    captured_log cl;
    // Below the fixed length the subtraction would wrap around to a huge size_t, so those rows use
    // a plain string of the wanted length instead of wire().
    const std::string s = c.len >= UPLOADREQUEST_FIXED ? wire(c.len - UPLOADREQUEST_FIXED) : std::string(c.len, 'x');
    const uploadrequest r = parse(cl, s);
    if (c.accepted) {
      ASSERT_TRUE(r.path);
      EXPECT_EQ(r.path->size(), c.len - UPLOADREQUEST_FIXED);
      EXPECT_TRUE(cl.lines.empty());
    } else {
      EXPECT_FALSE(r.path);
      // A refused request comes back with its default fields. A caller therefore sees no
      // half-parsed values, and the unset path is the sign of failure.
      EXPECT_EQ(r.size_low, 0u);
      EXPECT_EQ(r.file_id, 0);
      EXPECT_EQ(cl.lines, std::vector<std::string>{"4 uploadrequest: length out of range (" + std::to_string(c.len) + ")"});
    }
  }
}

// Fixes the byte layout: 16 bytes of id, 4 + 4 of size, 32 of target, 4 of file id, 31 of nick,
// then the path without a terminator. With the 9 characters of "dir/f.bin" that is 91 + 9 = 100.
TEST(UploadRequestCodec, GoldenFrameAndRoundTrip) {
  uploadrequest r;
  for (int i = 0; i < 16; i++) r.source_id[i] = uint8_t(0xA0 + i);
  // Each byte of the two size halves is different, so a swapped byte order or swapped halves would
  // show up as a wrong sequence instead of the expected 01 to 08.
  r.size_low = 0x04030201;
  r.size_high = 0x08070605;
  std::strcpy(r.target, "SRV");
  r.file_id = -2;
  std::strcpy(r.nick, "pusher");
  r.path = "dir/f.bin";
  const payload_ref p = r.make();
  ASSERT_TRUE(p);
  ASSERT_EQ(p->length, 100);
  std::string expect;
  for (int i = 0; i < 16; i++) expect += char(0xA0 + i);
  expect += std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  expect += std::string("SRV") + std::string(29, '\0');
  // The file id is signed and little-endian, so -2 travels as FE FF FF FF. The parse below must
  // give back -2, not a large positive number.
  expect += std::string("\xFE\xFF\xFF\xFF", 4);
  expect += std::string("pusher") + std::string(25, '\0');
  expect += "dir/f.bin";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p->data), size_t(p->length)), expect);

  captured_log cl;
  const uploadrequest back = uploadrequest::parse(cl.log, p->data, size_t(p->length));
  EXPECT_EQ(std::memcmp(back.source_id, r.source_id, 16), 0);
  EXPECT_EQ(back.size_low, r.size_low);
  EXPECT_EQ(back.size_high, r.size_high);
  EXPECT_STREQ(back.target, "SRV");
  EXPECT_EQ(back.file_id, -2);
  EXPECT_STREQ(back.nick, "pusher");
  EXPECT_EQ(back.path, r.path);
  EXPECT_TRUE(back.has_size());
}

// The offsets follow from the layout: size at 16, target at 24, file id at 56, nick at 60, path at
// 91. Fields filled to their last byte must still come back as terminated strings of 32 and 31
// characters, so the parsed struct needs room for one more byte than the wire has.
TEST(UploadRequestCodec, FullWidthFieldsAndEmbeddedZero) {
  std::string s = wire(5);
  std::memset(&s[24], 'T', 32);  // no terminator in the field
  std::memset(&s[60], 'N', 31);
  // All eight size bytes set to FF mean that the sender gave no size. has_size() must tell this
  // apart from a real size, including zero.
  std::memset(&s[16], 0xFF, 8);  // no size given
  // The path bytes are now p, p, 0, p, p. The result is cut at the zero and holds two characters,
  // although five arrived.
  s[UPLOADREQUEST_FIXED + 2] = 0;
  captured_log cl;
  const uploadrequest r = parse(cl, s);
  EXPECT_EQ(std::string(r.target), std::string(32, 'T'));
  EXPECT_EQ(std::string(r.nick), std::string(31, 'N'));
  EXPECT_FALSE(r.has_size());
  EXPECT_EQ(r.path, std::string("pp"));  // never carries a zero into a file name
}

// make() applies the same path limits as parse(): an unset path, an empty one and one of 2049
// bytes give no payload. With 2048 bytes the result is exactly the largest size that parse()
// accepts.
TEST(UploadRequestCodec, MakeRefusesPathsThatCannotTravel) {
  uploadrequest r;
  EXPECT_FALSE(r.make());
  r.path = "";
  EXPECT_FALSE(r.make());
  r.path = std::string(2049, 'a');
  EXPECT_FALSE(r.make());
  r.path = std::string(2048, 'a');
  const payload_ref p = r.make();
  ASSERT_TRUE(p);
  EXPECT_EQ(size_t(p->length), UPLOADREQUEST_MAX);
}

// ---- the dispatcher's upload request gate ----

struct gate_node : recv_node {
  // An upload request arriving over link `via`.
  void offer(const std::string& target, const std::string& name, int32_t file_id = 7,
             const char* sender = recvtest::kPeerHex, const char* nick = "pusher", uint64_t size = 1536,
             int via = 0) {
    uploadrequest r;
    // A fatal assertion returns from this helper alone, so a malformed sender id means that
    // nothing is dispatched while the calling test carries on.
    ASSERT_EQ(hex_decode_id(sender, r.source_id), 0);
    std::snprintf(r.target, sizeof r.target, "%s", target.c_str());
    std::snprintf(r.nick, sizeof r.nick, "%s", nick);
    // The 64-bit size is split into two halves as on the wire. The default of 1536 bytes is what
    // the log shows as 1.5 KB.
    r.size_low = uint32_t(size);
    r.size_high = uint32_t(size >> 32);
    r.file_id = file_id;
    r.path = name;
    offer_payload(r.make(), via);
  }
  // Dispatches a ready payload, which lets a test send one that make() would refuse. The length is
  // read before the payload is moved into the message; the other way round it would be read from
  // an emptied reference.
  void offer_payload(payload_ref p, int via = 0) {
    msg_header m;
    m.type = MSG_UPLOAD_REQUEST;
    m.length = uint16_t(p->length);
    m.payload = std::move(p);
    // The counter goes into the first two guid bytes, low byte first, so the messages offered by
    // one test carry different guids. The 306 offers of the flood test need the second byte as
    // well.
    ++guid_seed_;
    m.guid[0] = uint8_t(guid_seed_);
    m.guid[1] = uint8_t(guid_seed_ >> 8);
    dispatch_message(ctx(), m, link(via));
  }
  std::string me() { return ctx().prof.client_id_text; }
  // Every path under the temporary folder, relative to it.
  std::vector<std::string> tree() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(tmp.path()))
      out.push_back(std::filesystem::relative(e.path(), tmp.path()).string());
    // Directory iteration has no fixed order, so the list is sorted to make comparisons with an
    // expected vector stable.
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  int guid_seed_ = 0;
};

// A request is for this node when its target equals the client id or the nick as a whole, ignoring
// case. The prefix "sr" does not match "srv", and an empty target does not match a node whose nick
// is empty too.
TEST(UploadRequestGate, RecipientIsClientIdOrNickIgnoringCase) {
  const struct {
    const char* nick;
    const char* target;  // "@" = this node's client id, "@lower" = in lower case
    bool started;
  } cases[] = {{"srv", "@", true},     {"srv", "@lower", true}, {"srv", "srv", true}, {"srv", "SrV", true},
               {"srv", "other", false}, {"", "", false},        {"", "@", true},      {"srv", "sr", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.nick) + " / " + c.target);
    gate_node n;
    n.ctx().prof.nick = c.nick;
    std::string target = c.target;
    if (target == "@") target = n.me();
    if (target == "@lower") {
      target = n.me();
      for (char& ch : target) ch = char(std::tolower(ch));
    }
    n.offer(target, "f.txt");
    EXPECT_EQ(n.ctx().downloads.size(), c.started ? 1u : 0u);
    EXPECT_EQ(n.lines("Receiving file: f.txt(1.5 KB) from pusher", 5), c.started ? 1 : 0);
  }
}

TEST(UploadRequestGate, BadLengthIsLoggedAndIgnored) {
  gate_node n;
  // 91 bytes is the fixed part with no path, one short of the smallest valid request. The length
  // check decides, so the payload's content plays no part.
  payload_ref p = payload_ref::create(91);
  n.offer_payload(std::move(p));
  EXPECT_EQ(n.lines("uploadrequest: length out of range (91)", 4), 1);
  EXPECT_TRUE(n.ctx().downloads.empty());
}

// Whatever a peer calls its file, nothing is created outside the download
// directory, and a name the rules refuse creates nothing at all.
TEST(UploadRequestGate, NamesAreShortenedOrRefused) {
  // In these rows, accept_uploads 1 keeps just the last part of the name, while 5 keeps the
  // subdirectories and turns backslashes into slashes. With 5, a rooted name or one that climbs
  // with ".." falls back to its last part. A name with nothing usable at its end, such as "a/" or
  // "x/..", is refused, but dots inside a part, as in "a..b/c", are fine.
  const struct {
    const char* name;
    int accept_uploads;
    const char* target;  // relative to downloadpath; nullptr: refused as invalid
  } cases[] = {
      {"plain.txt", 1, "plain.txt"},
      {"../x", 1, "x"},
      {"../x", 5, "x"},
      {"..", 1, nullptr},
      {"..", 5, nullptr},
      {"/etc/x", 1, "x"},
      {"/etc/x", 5, "x"},
      {"\\x", 5, "x"},
      {"a\\..\\..\\x", 1, "x"},
      {"a\\..\\..\\x", 5, "x"},
      {"C:x", 1, nullptr},
      {"C:\\dir\\x", 5, "x"},
      {"a/", 1, nullptr},
      {"a/", 5, nullptr},
      {"a\\", 5, nullptr},
      {"x/..", 1, nullptr},
      {"x/..", 5, nullptr},
      {"a/./b", 5, nullptr},
      {"dir/sub/f.bin", 1, "f.bin"},
      {"dir/sub/f.bin", 5, "dir/sub/f.bin"},
      {"dir\\f.bin", 5, "dir/f.bin"},
      {"a..b/c", 5, "a..b/c"},
      {"q?.txt", 1, "q_.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " accept_uploads " + std::to_string(c.accept_uploads));
    gate_node n;
    n.ctx().settings->set_string("accept_uploads", std::to_string(c.accept_uploads).c_str());
    n.offer(n.me(), c.name);
    if (!c.target) {
      EXPECT_EQ(n.lines("got upload request that was invalid", 4), 1);
      EXPECT_TRUE(n.ctx().downloads.empty());
      // The fixture creates the download directory "dl" itself, so a tree of just that entry means
      // that the refused name left no file or folder anywhere under the temporary folder.
      EXPECT_EQ(n.tree(), std::vector<std::string>{"dl"});
      continue;
    }
    ASSERT_EQ(n.ctx().downloads.size(), 1u);
    const xfer_recv& d = *n.ctx().downloads[0];
    EXPECT_FALSE(d.result) << *d.result;
    EXPECT_EQ(d.target_path, n.path(c.target));
    EXPECT_TRUE(exists(n.path(c.target)));
    for (const std::string& p : n.tree()) EXPECT_EQ(p.compare(0, 2, "dl"), 0) << p;
    // Nothing arrived: the target, its state file and its directories go.
    n.ctx().downloads.clear();
    EXPECT_EQ(n.tree(), std::vector<std::string>{"dl"});
  }
}

// Values 3 and 7 hold the request instead of starting it. The name is shortened before it is
// stored: 3 keeps the last part, 7 keeps directories but still cuts "../f.bin" down to "f.bin".
// Nothing is created on disk.
TEST(UploadRequestGate, HeldRequestsAreKeptWithTheirShortenedName) {
  const struct {
    int accept_uploads;
    const char* name;
    const char* kept;
  } cases[] = {{3, "dir/f.bin", "f.bin"}, {7, "dir/f.bin", "dir/f.bin"}, {7, "../f.bin", "f.bin"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gate_node n;
    n.ctx().settings->set_string("accept_uploads", std::to_string(c.accept_uploads).c_str());
    n.offer(n.me(), c.name);
    EXPECT_TRUE(n.ctx().downloads.empty());
    ASSERT_EQ(n.ctx().held_upload_requests.size(), 1u);
    EXPECT_EQ(n.ctx().held_upload_requests[0]->path, std::string(c.kept));
    EXPECT_EQ(n.tree(), std::vector<std::string>{"dl"});
  }
}

// Lines at level holding text anywhere.
int lines_with(const recv_node& n, const std::string& text, int level) {
  // Matches part of a line, for messages that contain numbers a test can't know beforehand, such
  // as the count of open descriptors.
  int count = 0;
  for (const auto& l : n.node.lines) count += l.level == level && l.text.find(text) != std::string::npos;
  return count;
}

// Nothing reads held requests: a flood of them keeps only the first 256.
TEST(UploadRequestGate, HeldRequestsAreBounded) {
  gate_node n;
  n.ctx().settings->set_string("accept_uploads", "3");
  // 306 requests are offered and 256 kept, so the last one held is "f255". The 50 dropped ones
  // produce a single warning between them, which keeps a flood out of the log as well.
  for (int i = 0; i < UPLOADS_HELD_MAX + 50; i++) n.offer(n.me(), "f" + std::to_string(i));
  ASSERT_EQ(n.ctx().held_upload_requests.size(), size_t(UPLOADS_HELD_MAX));
  EXPECT_EQ(n.ctx().held_upload_requests.back()->path, "f" + std::to_string(UPLOADS_HELD_MAX - 1));
  EXPECT_EQ(n.lines("got upload request to hold, but 256 are held already; dropping it and later ones", 4), 1);
}

// recv_maxdl bounds the downloads running at once, recv_maxdl_host those
// from one pushing node and those pushed over one link, whatever client ids
// its requests name; a download that ended frees its place.
TEST(UploadRequestGate, SimultaneousDownloadsAreBounded) {
  const char* A = "A0000000000000000000000000000000";
  const char* B = "B0000000000000000000000000000000";
  const char* C = "C0000000000000000000000000000000";
  const char* D = "D0000000000000000000000000000000";
  const char* E = "E0000000000000000000000000000000";
  struct push {
    const char* sender;
    int link;
  };
  // Each row lists pushes in order with the expected decision. In the first row the second push
  // from A fails on the per-node limit, B, C and D fill the total of 4, and E fails on that total.
  // The rows also show that 0 and -1 switch a limit off, and that the per-node limit applies by
  // client id and by link independently.
  const struct {
    const char* what;
    const char* maxdl;
    const char* maxdl_host;  // nullptr: default
    std::vector<push> pushes;
    std::vector<bool> started;
  } cases[] = {
      {"defaults: 4 in all, 1 per node",
       nullptr,
       nullptr,
       {{A, 0}, {A, 0}, {B, 1}, {C, 2}, {D, 3}, {E, 4}},
       {true, false, true, true, true, false}},
      {"no limits", "0", "0", {{A, 0}, {A, 0}, {A, 0}, {B, 0}, {C, 0}, {D, 0}}, {true, true, true, true, true, true}},
      {"2 per node", "0", "2", {{A, 0}, {A, 1}, {A, 2}, {B, 3}}, {true, true, false, true}},
      {"2 in all", "2", "-1", {{A, 0}, {A, 0}, {B, 0}}, {true, true, false}},
      {"made-up ids over one link", "0", nullptr, {{A, 0}, {B, 0}, {C, 0}, {D, 1}}, {true, false, false, true}},
      {"made-up ids, 2 per link", "0", "2", {{A, 0}, {B, 0}, {C, 0}, {D, 1}, {E, 1}}, {true, true, false, true, true}},
      {"one node over two links", "0", nullptr, {{A, 0}, {A, 1}}, {true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    gate_node n;
    while (n.ctx().links->link_count() < 5) (void)n.add_link();
    if (c.maxdl) n.ctx().settings->set_string("recv_maxdl", c.maxdl);
    if (c.maxdl_host) n.ctx().settings->set_string("recv_maxdl_host", c.maxdl_host);
    std::vector<bool> started;
    for (size_t i = 0; i < c.pushes.size(); i++) {
      // A refused push isn't added to the list, so growth of the list is what tells a started
      // download from a refused one.
      const size_t before = n.ctx().downloads.size();
      const push& p = c.pushes[i];
      // The sender is compared with A as a pointer. That works because the table rows copy the
      // pointers defined above.
      n.offer(n.me(), "f" + std::to_string(i), 7, p.sender, p.sender == A ? "alice" : "other", 1536, p.link);
      started.push_back(n.ctx().downloads.size() > before);
    }
    EXPECT_EQ(started, c.started);
    // Each refusal must log exactly one of the three reasons, so their sum equals the number of
    // false entries in the row.
    EXPECT_EQ(lines_with(n, "downloads running (recv_maxdl)", 4) +
                  lines_with(n, "downloads from that node running (recv_maxdl_host)", 4) +
                  lines_with(n, "downloads pushed over that link running (recv_maxdl_host)", 4),
              int(std::count(c.started.begin(), c.started.end(), false)));
  }

  // Checks the exact wording with default limits. "second" fails because alice already has a
  // download running; "third" has another client id but came over the same link, so the link's
  // count refuses it.
  gate_node n;
  n.offer(n.me(), "first", 7, A, "alice");
  n.offer(n.me(), "second", 7, A, "alice");
  EXPECT_EQ(n.lines("File Recv: second from alice: refused, 1 downloads from that node running (recv_maxdl_host)", 4),
            1);
  n.offer(n.me(), "third", 7, B, "bob");
  EXPECT_EQ(n.lines("File Recv: third from bob: refused, 1 downloads pushed over that link running (recv_maxdl_host)",
                    4),
            1);
  n.error(1);  // the first ends
  n.offer(n.me(), "fourth", 7, B, "bob");
  // The ended download stays listed until the node's next step, so the list holds "first" and
  // "fourth". The limit must therefore count downloads that are still running, not the length of
  // the list.
  EXPECT_EQ(n.ctx().downloads.size(), 2u);
  EXPECT_FALSE(n.ctx().downloads.back()->result);
}

// The link count follows the link itself: a closed link's pushes no longer
// hold back the links that come after it.
TEST(UploadRequestGate, ANewLinkIsCountedApart) {
  gate_node n;
  // The total limit is switched off so that just the per-node and per-link limit, 1 by default,
  // could refuse the second push.
  n.ctx().settings->set_string("recv_maxdl", "0");
  n.offer(n.me(), "first", 7, "A0000000000000000000000000000000", "alice");
  ASSERT_EQ(n.ctx().downloads.size(), 1u);
  const uint64_t first_link = n.link().serial();
  n.ctx().links->link(0)->conn()->close(true);
  // Closing the connection is not enough: this pass over the links removes the closed one, so that
  // the next link takes index 0 again. The differing serial proves that counting goes by the link
  // itself and not by its index.
  n.ctx().links->run(0);
  ASSERT_EQ(n.ctx().links->link_count(), 0);
  (void)n.add_link();
  EXPECT_NE(n.link().serial(), first_link);
  n.offer(n.me(), "second", 7, "B0000000000000000000000000000000", "bob");
  EXPECT_EQ(n.ctx().downloads.size(), 2u);
}

// A download start leaves the descriptors that links need.
TEST(UploadRequestGate, DescriptorsAreKeptForLinks) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows sets no small limit on a process's handles to keep some of";
#endif
  gate_node n;
  // Reserving room for two billion incoming links leaves no descriptors for downloads on any real
  // limit, so the start is refused before a file is created.
  n.ctx().settings->set_string("limit_in_cons", "2000000000");
  n.offer(n.me(), "f.bin");
  EXPECT_TRUE(n.ctx().downloads.empty());
  EXPECT_EQ(lines_with(n, "File Recv: f.bin from pusher: refused, ", 3), 1);
  EXPECT_EQ(lines_with(n, " descriptors in use, the rest is kept for links", 3), 1);
  EXPECT_EQ(n.tree(), std::vector<std::string>{"dl"});
}

// The key handed to the download is made from the sender's id and the file id. A negative file id
// must survive the trip through text, and the first request must go to the node that pushed the
// file.
TEST(UploadRequestGate, KeyTextNamesThePushingNodeAndItsFile) {
  gate_node n;
  n.offer(n.me(), "f.txt", -3);
  ASSERT_EQ(n.ctx().downloads.size(), 1u);
  const std::vector<filerequest> sent = n.take_requests();
  ASSERT_EQ(sent.size(), 1u);
  uint8_t peer[16];
  ASSERT_EQ(hex_decode_id(recvtest::kPeerHex, peer), 0);
  EXPECT_EQ(std::memcmp(sent[0].dest_id, peer, 16), 0);
  EXPECT_EQ(sent[0].file_id, -3);
}

TEST(UploadRequestGate, NoDownloadPathLogsButStartsNothing) {
  gate_node n;
  n.ctx().settings->set_string("downloadpath", "");
  n.offer(n.me(), "f.txt");
  // The announcement is logged although no download follows, so this line alone doesn't prove that
  // a transfer began. No request is sent to the pushing node either.
  EXPECT_EQ(n.lines("Receiving file: f.txt(1.5 KB) from pusher", 5), 1);
  EXPECT_TRUE(n.ctx().downloads.empty());
  EXPECT_TRUE(n.take_requests().empty());
}

}  // namespace
