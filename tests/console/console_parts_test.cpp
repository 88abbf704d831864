// The console's parts without a server: who is let in, what the profile
// keys do, and what the JSON and the metrics say about a given status.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "console/auth.h"
#include "console/console_config.h"
#include "console/file_types.h"
#include "console/publisher.h"
#include "console/render.h"
#include "console/uploads.h"
#include "core/node.h"
#include "msg/header.h"
#include "tests/core/core_test_util.h"
#include "tests/files/sharedb_test_util.h"
#include "tests/platform/os_traits.h"

#include <sys/stat.h>

namespace {

// The length of 32 matters to the cases below: substr(0, 31) leaves out just the last character,
// and substr(1) plus one character gives a wrong token of the right length.
const std::string kToken = "0123456789abcdef0123456789ABCDEF";

TEST(ConsoleAuth, OnlyTheBearerHeaderLetsIn) {
  struct Case {
    const char* what;
    std::string authorization;
    bool in;
  } cases[] = {
      {"nothing", "", false},
      {"bearer header", "Bearer " + kToken, true},
      {"bearer header, spaces after", "Bearer " + kToken + "  ", true},
      {"other scheme", "Basic " + kToken, false},
      {"wrong token", "Bearer " + kToken.substr(1) + "0", false},
      {"prefix of the token", "Bearer " + kToken.substr(0, 31), false},
      {"token with more after it", "Bearer " + kToken + "0", false},
      {"the token without the scheme", kToken, false},
  };
  // The wrong token has the same 32 characters as the right one but shifted by one place, so a
  // check of the length alone would let it in. The trailing-spaces case shows that only blanks may
  // follow the token; one more digit refuses it.
  for (const Case& c : cases) EXPECT_EQ(request_auth(kToken, c.authorization), c.in) << c.what;
  // An empty token (a console without one) lets nobody in, empty guesses included.
  EXPECT_FALSE(request_auth("", "Bearer "));
}

// The signature covers the file, the end time and the token together, so most cases change one
// input and reuse a signature made for the others. "fetch/70" starts with the signed "fetch/7", so
// a match on the beginning of the name would wrongly pass it.
TEST(ConsoleAuth, FileLinksAreForOneFileAndExpire) {
  const uint32_t now = 1'800'000'000;
  const uint32_t until = now + FILE_LINK_SECONDS;
  const std::string sig = file_link_signature(kToken, "fetch/7", until);
  ASSERT_EQ(sig.size(), 40u);
  std::string lower = sig;
  // The cast comes first because std::tolower is undefined for a negative char.
  for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  struct Case {
    const char* what;
    std::string token, file;
    uint32_t expires;
    std::string sig;
    uint32_t now;
    bool valid;
  } cases[] = {
      {"as signed", kToken, "fetch/7", until, sig, now, true},
      {"lower-case digits", kToken, "fetch/7", until, lower, now, true},
      {"just before it ends", kToken, "fetch/7", until, sig, until - 1, true},
      {"at its end", kToken, "fetch/7", until, sig, until, false},
      {"another file", kToken, "fetch/70", until, sig, now, false},
      {"another kind of file", kToken, "share/7", until, sig, now, false},
      {"a later end", kToken, "fetch/7", until + 1, sig, now, false},
      {"another token", std::string(32, '1'), "fetch/7", until, sig, now, false},
      {"no token", "", "fetch/7", until, sig, now, false},
      {"cut short", kToken, "fetch/7", until, sig.substr(0, 39), now, false},
      {"empty", kToken, "fetch/7", until, "", now - 1, false},
  };
  // The time is passed in, so the edges can be tested exactly: a link holds at until - 1 and is
  // refused at until itself. The end time is therefore exclusive.
  for (const Case& c : cases) EXPECT_EQ(file_link_valid(c.token, c.file, c.expires, c.sig, c.now), c.valid) << c.what;
  // A link that claims to last longer than a link can is refused, even when
  // signed (a signature made under a longer lifetime).
  const std::string long_sig = file_link_signature(kToken, "fetch/7", now + FILE_LINK_SECONDS + 10);
  // The signature here matches its file and end time, so only the limit on the remaining time can
  // refuse it. An end exactly FILE_LINK_SECONDS ahead, as in the first case above, is still
  // accepted.
  EXPECT_FALSE(file_link_valid(kToken, "fetch/7", now + FILE_LINK_SECONDS + 10, long_sig, now));
}

struct config_case {
  const char* profile;
  bool on;
  const char* logged;  // part of a line at level 3 or lower, "" for none
};

TEST(ConsoleConfig, ProfileKeys) {
  const config_case cases[] = {
      {"", false, ""},
      {"webport=0\n", false, ""},
      {"webport=70000\n", false, "webport 70000 is not a port number"},
      {"webport=-5\n", false, "webport -5 is not a port number"},
      {"webport=8080\nwebbind=localhost\n", false, "webbind localhost is not a dotted IPv4 address"},
      {"webport=8080\n", true, "new webtoken stored"},
      {"webport=8080\nwebtoken=12ab\n", true, "malformed webtoken replaced"},
      {"webport=8080\nwebbind=0.0.0.0\nwebtoken=0123456789abcdef0123456789ABCDEF\n", true,
       "reachable from other hosts"},
  };
  // Each case gets a node of its own, because loading can store a token in the profile and a
  // shared node would carry that token into the next case.
  for (const config_case& c : cases) {
    SCOPED_TRACE(c.profile);
    temp_node t;
    t.write_profile(c.profile);
    t.n->rng.bytes_needed = 0;
    profile_load(*t.n);
    t.n->log.threshold = 9;
    console_config cfg;
    EXPECT_EQ(console_config_load(*t.n, cfg), c.on);
    // An empty string means that no log line is looked for, not that the log must be empty.
    if (*c.logged) {
      EXPECT_TRUE(t.logged(c.logged));
    }
    if (!c.on) continue;
    // This holds for all three sources of a token: one given in the profile, one newly made, and
    // one that replaces a malformed value such as 12ab.
    EXPECT_TRUE(console_token_valid(cfg.token)) << cfg.token;
    // Kept in the saved profile, and in no log line.
    EXPECT_NE(t.read_profile().find("webtoken=" + cfg.token), std::string::npos);
    for (const std::string& l : t.lines) EXPECT_EQ(l.find(cfg.token), std::string::npos) << l;
  }
}

TEST(ConsoleConfig, TokenSurvivesTheNextStart) {
  temp_node t;
  t.write_profile("webport=8080\n");
  t.n->rng.bytes_needed = 0;
  profile_load(*t.n);
  console_config first, second;
  ASSERT_TRUE(console_config_load(*t.n, first));
  // Loading again reads what the first start saved. Had the new token stayed in memory only, the
  // second console_config_load would find none in the profile and make a different one.
  profile_load(*t.n);
  ASSERT_TRUE(console_config_load(*t.n, second));
  EXPECT_EQ(first.token, second.token);
  // The profile sets no webbind, so this is the default: the console listens on loopback unless
  // told otherwise.
  EXPECT_EQ(second.bind, "127.0.0.1");
}

TEST(ConsoleConfig, TokenInAProfileOthersMayReadIsReported) {
  SKIP_WITHOUT_PERMISSION_BITS();
  struct Case {
    const char* profile;
    unsigned mode;
    // The report depends on the console being on as well as on the mode: with webport=0 the same
    // token in a 0644 file is not reported.
    bool reported;
  } cases[] = {
      {"webport=8080\nwebtoken=0123456789abcdef0123456789ABCDEF\n", 0644, true},
      {"webport=8080\nwebtoken=0123456789abcdef0123456789ABCDEF\n", 0600, false},
      // A token made now is saved with the profile, which saving makes owner-only.
      {"webport=8080\n", 0640, false},
      {"webport=0\nwebtoken=0123456789abcdef0123456789ABCDEF\n", 0644, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.profile) + " mode " + std::to_string(c.mode));
    temp_node t;
    // The file has to exist before its mode can be changed, and the mode has to be set before the
    // profile is loaded and checked.
    t.write_profile(c.profile);
    ::chmod((t.n->profile_base + ".pr0").c_str(), c.mode);
    t.n->rng.bytes_needed = 0;
    profile_load(*t.n);
    console_config cfg;
    (void)console_config_load(*t.n, cfg);
    char mode[8];
    // The mode is printed as four octal digits with a leading zero, so 0644 gives "0644", the form
    // the log line uses. Four digits and the terminating null fit in the 8 bytes.
    std::snprintf(mode, sizeof mode, "%04o", c.mode);
    const std::string want = "holds webtoken and others may read it (mode " + std::string(mode) + ")";
    bool reported = false;
    // The text and the level must be on the same line; a critical line about something else does
    // not count.
    for (const std::string& l : t.lines)
      reported = reported || (l.find(want) != std::string::npos && l.find("(2)Critical:") != std::string::npos);
    EXPECT_EQ(reported, c.reported);
    // The first half of the given token is enough to search for, so a line that printed only the
    // beginning of it would fail too.
    for (const std::string& l : t.lines) EXPECT_EQ(l.find("0123456789abcdef"), std::string::npos) << l;
  }
}

// A status with one link, one upload and counters, with a peer name that
// needs escaping in both formats.
console_snapshot sample_snapshot() {
  // The values are chosen to differ from each other, so that a field written in the wrong place
  // shows up in the render tests. The uptime, for one, is not stored but follows from now -
  // started_at = 2000 - 1000 = 1000.
  console_snapshot s;
  node_status& n = s.status;
  n.now = 2000;
  n.started_at = 1000;
  n.nick = "srv";
  n.client_id = "0123456789ABCDEF0123456789ABCDEF";
  n.version = "KESTA test";
  link_status l;
  // The quote, the backslash and the line break are the three characters that a label value in the
  // metrics text must escape; JSON must escape them as well.
  l.peer = "bob \"the\" \\peer\n";
  l.address = "127.0.0.1:4000";
  l.rate_in = 100;
  l.rate_out = 2500;
  n.links.push_back(l);
  n.pending.push_back(pending_status{"10.0.0.9:1337", true, 2, 1990});
  n.share.files = 3;
  n.share.bytes = 12345;
  // The byte 0xff cannot occur in UTF-8, so this name tests what the JSON does with file names
  // that are plain bytes.
  n.uploads.push_back(transfer_status{"docs/\xff.bin", "bob", 4096, 10000, "running"});
  // Rates are matched to transfers by position: this entry belongs to uploads[0], and a snapshot
  // with more uploads needs as many rates.
  s.upload_rates.push_back(2048);
  n.net.bytes_recv = 777;
  n.net.refused[REFUSE_AUTH] = 2;
  n.msg.received[MSG_PING] = 5;
  // A message type without a name, which both formats must show by its number as "0x99" rather
  // than leave out.
  n.msg.received[0x99] = 1;
  n.msg.dropped[DROP_DUPLICATE] = 4;
  s.rates.push_back(rate_point{1999, 10, 20});
  s.log.push_back(log_entry{4, "a warning"});
  return s;
}

TEST(ConsoleRender, JsonCarriesTheStatus) {
  const std::string text = status_json(sample_snapshot());
  // Parsing throws on malformed text, so bad escaping fails the test here, before a single value
  // is compared.
  nlohmann::json j = nlohmann::json::parse(text);
  EXPECT_EQ(j["node"]["uptime"], 1000);
  ASSERT_EQ(j["links"].size(), 1u);
  EXPECT_EQ(j["links"][0]["peer"], "bob \"the\" \\peer\n");
  EXPECT_EQ(j["links"][0]["rate_out"], 2500);
  EXPECT_EQ(j["pending"][0]["direction"], "out");
  EXPECT_EQ(j["share"]["files"], 3);
  // A file name that is not UTF-8 still gives a valid answer.
  EXPECT_EQ(j["uploads"][0]["file"], "docs/\xEF\xBF\xBD.bin");
  EXPECT_EQ(j["uploads"][0]["rate"], 2048);
  EXPECT_EQ(j["counters"]["messages_received"]["ping"], 5);
  EXPECT_EQ(j["counters"]["messages_received"]["0x99"], 1);
  EXPECT_EQ(j["counters"]["links_refused"]["auth_failed"], 2);
  EXPECT_EQ(j["counters"]["messages_dropped"]["duplicate"], 4);
  EXPECT_EQ(j["rates"][0], nlohmann::json({1999, 10, 20}));
  EXPECT_EQ(j["log"][0]["text"], "a warning");
}

TEST(ConsoleRender, MetricsInTheTextFormat) {
  const std::string text = status_metrics(sample_snapshot());
  // Every sample belongs to a family declared before it, and every line is
  // a comment or "name{labels} value".
  std::set<std::string> typed;
  // A label value may hold a quote or a backslash only as part of a backslash pair, and the sample
  // value must be a whole number without a sign. Names are limited to lower-case letters and
  // underscores, so a metric with a digit in its name would need a wider pattern.
  const std::regex sample(R"(^([a-z_]+)(\{([a-z_]+="([^"\\]|\\.)*",?)*\})? [0-9]+$)");
  std::istringstream in(text);
  std::string line;
  // Reading by lines also checks the escaping of line breaks: a raw one inside the peer name would
  // cut the sample in two, and neither half would match the pattern.
  while (std::getline(in, line)) {
    if (line.rfind("# TYPE ", 0) == 0) {
      // "# TYPE " is 7 characters long, so the name starts at 7 and ends before the next space.
      // For kesta_links that space is at 18, which gives a length of 11.
      typed.insert(line.substr(7, line.find(' ', 7) - 7));
      continue;
    }
    if (line.rfind("# HELP ", 0) == 0) continue;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, sample)) << line;
    // The set holds only the families read so far, so a sample that comes before its own TYPE line
    // fails as well.
    EXPECT_TRUE(typed.count(m[1])) << line;
    EXPECT_EQ(m[1].str().rfind("kesta_", 0), 0u) << line;
  }
  // The line break at the end of each text pins the whole value: without it "kesta_links 1" would
  // also be found in "kesta_links 12".
  for (const char* want :
       {"kesta_links 1\n", "kesta_links_pending 1\n", "kesta_share_files 3\n", "kesta_uploads_active 1\n",
        "kesta_downloads_active 0\n", "kesta_received_bytes_total 777\n",
        "kesta_links_refused_total{reason=\"auth_failed\"} 2\n", "kesta_messages_received_total{type=\"ping\"} 5\n",
        "kesta_messages_received_total{type=\"0x99\"} 1\n", "kesta_messages_dropped_total{reason=\"duplicate\"} 4\n",
        "peer=\"bob \\\"the\\\" \\\\peer\\n\",address=\"127.0.0.1:4000\",direction=\"out\"} 2500\n"})
    EXPECT_NE(text.find(want), std::string::npos) << want;
}

// A fetch waiting for a slot is shown as queued, and is not counted as a
// running download.
TEST(ConsoleRender, QueuedFetchesAreNoActiveDownloads) {
  console_snapshot s = sample_snapshot();
  s.status.downloads.push_back(transfer_status{"in/a.bin", "bob", 4096, 8192, "running"});
  for (const char* f : {"b.bin", "c.bin"})
    s.status.downloads.push_back(transfer_status{f, "0123456789ABCDEF0123456789ABCDEF", 0, 0, "queued"});
  // One rate for each of the three downloads, the queued ones included, since rates go with
  // transfers by position.
  s.download_rates.assign(3, 0);
  const std::string text = status_metrics(s);
  EXPECT_NE(text.find("kesta_downloads_active 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("kesta_downloads_queued 2\n"), std::string::npos) << text;
  // The JSON, unlike the active count, lists all three downloads and leaves it to the state field
  // to tell them apart.
  nlohmann::json j = nlohmann::json::parse(status_json(s));
  ASSERT_EQ(j["downloads"].size(), 3u);
  EXPECT_EQ(j["downloads"][1]["state"], "queued");
}

TEST(ConsolePublisher, PublishesEveryQuarterSecondWithHistory) {
  temp_node t;
  t.write_profile("");
  t.n->rng.bytes_needed = 0;
  profile_load(*t.n);
  snapshot_slot slot;
  console_publisher pub(slot);
  // Before the first tick there is no snapshot at all, so readers of the slot must expect null.
  EXPECT_EQ(slot.current(), nullptr);
  pub.tick(*t.n);
  auto first = slot.current();
  ASSERT_NE(first, nullptr);
  t.clock.advance_ms(CONSOLE_PUBLISH_MS - 1);
  pub.tick(*t.n);
  // This compares pointers, not contents: a tick that comes too early leaves the very same
  // snapshot in place.
  EXPECT_EQ(slot.current(), first);
  t.clock.advance_ms(1);
  pub.tick(*t.n);
  EXPECT_NE(slot.current(), first);

  // One rate point a second: 5000 bytes in over 1 s reads as 5000 B/s.
  t.n->net_stats.bytes_recv += 5000;
  // Together with the CONSOLE_PUBLISH_MS already passed this makes exactly 1000 ms since the first
  // tick. The first tick gave the first rate point and this one gives the second; the tick in
  // between published but added none.
  t.clock.advance_ms(1000 - CONSOLE_PUBLISH_MS);
  pub.tick(*t.n);
  auto s = slot.current();
  ASSERT_EQ(s->rates.size(), 2u);
  EXPECT_EQ(s->rates[1].in, 5000u);
  // The history and the log keep only their newest entries.
  for (size_t i = 0; i < CONSOLE_RATE_POINTS + 5; i++) {
    // These are full seconds, so each tick adds a point. With the two from before, 7 more are made
    // than the history holds.
    t.clock.advance_ms(1000);
    pub.tick(*t.n);
  }
  for (size_t i = 0; i < CONSOLE_LOG_LINES + 3; i++) pub.add_log_line(4, "line " + std::to_string(i));
  // The clock has not moved since the last tick, so an ordinary tick would publish nothing; the
  // second argument makes it publish at once, with the new log lines.
  pub.tick(*t.n, true);
  s = slot.current();
  EXPECT_EQ(s->rates.size(), CONSOLE_RATE_POINTS);
  ASSERT_EQ(s->log.size(), CONSOLE_LOG_LINES);
  // Lines are numbered from 0 and CONSOLE_LOG_LINES + 3 are added, so the newest ends in
  // CONSOLE_LOG_LINES + 2. It stands at the back, and the oldest are the ones dropped.
  EXPECT_EQ(s->log.back().text, "line " + std::to_string(CONSOLE_LOG_LINES + 2));
}

}  // namespace

namespace {

TEST(ConsoleFiles, TypesAndNames) {
  struct Case {
    const char* name;
    const char* mime;
    bool viewable;
  } cases[] = {
      {"song.MP3", "audio/mpeg", true},     {"photo.jpeg", "image/jpeg", true},
      {"clip.webm", "video/webm", true},    {"page.html", "application/octet-stream", false},
      {"logo.svg", "application/octet-stream", false}, {"notes.txt", "text/plain; charset=utf-8", false},
      {".mp3", "application/octet-stream", false},     {"noext", "application/octet-stream", false},
  };
  // The ending is compared without regard to case, and a name that is only an ending, such as
  // ".mp3", counts as having none. HTML and SVG can carry scripts, so they are expected as plain
  // bytes that are not viewable.
  for (const Case& c : cases) {
    EXPECT_STREQ(file_type_of(c.name).mime, c.mime) << c.name;
    EXPECT_EQ(file_type_of(c.name).viewable, c.viewable) << c.name;
  }
  // A quote, a backslash or a line break never reaches the header as is.
  EXPECT_EQ(content_disposition("a\"b\\c\r\nd.mp3", false),
            "inline; filename=\"a_b_c__d.mp3\"; filename*=UTF-8''a%22b%5Cc%0D%0Ad.mp3");
  // The plain filename replaces byte by byte, so the two bytes of Ü become two underscores, while
  // the encoded form keeps them as %C3%9C. The space stays in the quoted name but must become %20
  // in the encoded one.
  EXPECT_EQ(content_disposition("Überweisung 1.pdf", true),
            "attachment; filename=\"__berweisung 1.pdf\"; filename*=UTF-8''%C3%9Cberweisung%201.pdf");
  // The number may have up to nine digits: 123456789 passes and 1234567890 does not. The kind must
  // match as a whole word, and nothing may follow the number.
  for (const char* t : {"fetch/1", "share/123456789"}) EXPECT_TRUE(file_link_target(t)) << t;
  for (const char* t : {"", "fetch/", "share/1234567890", "fetch/1/x", "../x", "share/-1", "shares/1"})
    EXPECT_FALSE(file_link_target(t)) << t;
}

}  // namespace

namespace {

TEST(ConsoleConfig, UploadFolderMustBeShared) {
  struct Case {
    const char* what;
    std::string keys;  // DIR stands for a folder of the node
    bool on;
    const char* logged;
    // webuploadmax counts in units of 2^20 bytes, so 5 means 5242880. Without a usable value the
    // limit is 1024 such units, and a bad limit does not turn uploads off.
    uint64_t max;
  } cases[] = {
      {"off by default", "", false, "", 1024ull << 20},
      {"a shared folder", "databasepath=DIR/a;DIR/up/\nwebuploadpath=DIR/up\nwebuploadmax=5\n", true, "", 5ull << 20},
      {"not shared", "databasepath=DIR/a\nwebuploadpath=DIR/up\n", false, "is not one of databasepath's folders", 1024ull << 20},
      {"shared but missing", "databasepath=DIR/gone\nwebuploadpath=DIR/gone\n", false, "is not a folder", 1024ull << 20},
      {"a bad limit", "databasepath=DIR/up\nwebuploadpath=DIR/up/\nwebuploadmax=-3\n", true, "", 1024ull << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    temp_node t;
    const std::string dir = t.dir.path();
    // These two files bring the folders up and a into being; no folder gone is made, which is what
    // the missing-folder case needs.
    sharedb_test::make_file(dir + "/up/x", 0);
    sharedb_test::make_file(dir + "/a/x", 0);
    std::string keys = c.keys;
    // Each round replaces the first DIR still left, until none is found. This relies on the
    // inserted path not containing DIR itself.
    for (size_t at; (at = keys.find("DIR")) != std::string::npos;) keys.replace(at, 3, dir);
    t.write_profile(keys);
    profile_load(*t.n);
    t.n->log.threshold = 9;
    console_config cfg;
    console_upload_config(*t.n, cfg);
    // An empty upload_dir is how the config says that uploads are off; there is no separate flag.
    EXPECT_EQ(!cfg.upload_dir.empty(), c.on);
    if (c.on) {
      // The folder is kept without a slash at its end, however it was written: one case has the
      // slash in databasepath only, another in webuploadpath only.
      EXPECT_EQ(cfg.upload_dir, dir + "/up");
    }
    if (*c.logged) {
      EXPECT_TRUE(t.logged(c.logged));
    }
    EXPECT_EQ(cfg.upload_max, c.max);
  }
}

TEST(ConsoleUploads, PiecesMakeTheFileUnderASafeName) {
  temp_dir d;
  const auto now = std::chrono::steady_clock::now();
  upload_store store(d.path(), 10 * UPLOAD_PIECE);
  // Two whole pieces and a rest of 7 bytes, so the valid offsets are 0, UPLOAD_PIECE and 2 *
  // UPLOAD_PIECE, and only the last piece may be short.
  std::string data(2 * UPLOAD_PIECE + 7, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = char(i * 7);

  auto up = store.begin("../../etc/passwd", data.size(), now);
  ASSERT_EQ(up.status, 201) << up.error;
  struct Step {
    uint64_t offset;
    size_t len;
    int status;
  } steps[] = {
      {2 * UPLOAD_PIECE, 7, 200},          // the last piece first
      {1, UPLOAD_PIECE, 400},              // not on a piece boundary
      {0, UPLOAD_PIECE - 1, 400},          // short of a whole piece
      {3 * UPLOAD_PIECE, 1, 400},          // beyond the file
      {2 * UPLOAD_PIECE, 7, 409},          // twice
      {0, UPLOAD_PIECE, 200},
      {UPLOAD_PIECE, UPLOAD_PIECE, 200},   // the file is whole
  };
  upload_store::result last;
  for (const Step& s : steps) {
    // The step beyond the file would otherwise point outside data; the clamp keeps the pointer on
    // its last byte, which is enough for that step's length of 1.
    last = store.piece(up.id, s.offset, data.data() + std::min<uint64_t>(s.offset, data.size() - 1), s.len, now);
    EXPECT_EQ(last.status, s.status) << s.offset << " " << s.len << " " << last.error;
  }
  // The pieces arrived out of order and with refused ones in between, so completion depends on
  // which pieces are there, not on which came last or how many calls were made.
  ASSERT_TRUE(last.complete);
  EXPECT_EQ(last.name, "passwd");
  EXPECT_EQ(sharedb_test::read_file(d.path() + "/passwd"), data);

  // The same name again gets a name of its own; the first file stays.
  auto again = store.begin("passwd", 3, now);
  // Three bytes fit in one piece, so this single call completes the upload and already returns the
  // final name.
  ASSERT_EQ(store.piece(again.id, 0, "abc", 3, now).name, "passwd (2)");
  EXPECT_EQ(sharedb_test::read_file(d.path() + "/passwd"), data);

  // The store was made with a limit of 10 pieces; one byte more is refused at begin, before any
  // data is sent.
  EXPECT_EQ(store.begin("big.bin", 10 * UPLOAD_PIECE + 1, now).status, 413);
  EXPECT_EQ(store.piece(999, 0, "x", 1, now).status, 404);
  // Cancelled or left idle, an upload leaves no piece file behind.
  auto cancelled = store.begin("c.bin", 10, now);
  auto idle = store.begin("i.bin", 10, now);
  EXPECT_EQ(store.cancel(cancelled.id).status, 200);
  (void)store.begin("next.bin", 10, now + UPLOAD_IDLE);
  // Exactly UPLOAD_IDLE after its last activity the upload is gone, and its id is answered like
  // one that was never given out.
  EXPECT_EQ(store.piece(idle.id, 0, "0123456789", 10, now + UPLOAD_IDLE).status, 404);
  size_t parts = 0;
  // Finished files do not count here, as they have their final names by now; only names with the
  // piece-file prefix add to the sum.
  for (const auto& e : std::filesystem::directory_iterator(d.path()))
    parts += e.path().filename().string().rfind(".kesta-upload-", 0) == 0;
  EXPECT_EQ(parts, 1u);  // next.bin's, still open
}

TEST(ConsoleUploads, SafeNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"holiday.jpg", "holiday.jpg"}, {"C:\\Users\\me\\a.txt", "a.txt"}, {".hidden", "hidden"},
      {"...", "upload"},             {"", "upload"},                    {"a\nb:c.txt", "a_b_c.txt"},
      {"dir/", "upload"},
  };
  // Only the part after the last slash or backslash is used, then leading dots go and unsuitable
  // characters become underscores. If nothing is left, as with "..." or "dir/", the name is
  // "upload".
  for (const auto& [in, out] : cases) EXPECT_EQ(upload_safe_name(in), out) << in;
  EXPECT_EQ(upload_safe_name(std::string(300, 'x')).size(), 200u);
  // A long name is never cut inside a character.
  const std::string cut = upload_safe_name(std::string(199, 'x') + "\xC3\x9C" + "y");
  // The limit is 200 bytes, and 199 plus the two bytes of Ü makes 201. The whole character is
  // dropped, and the y after it is not moved up to fill the free byte.
  EXPECT_EQ(cut, std::string(199, 'x'));
}

}  // namespace
