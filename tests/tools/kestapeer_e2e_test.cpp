// End to end across processes: a real kestasrv in a scratch program folder
// and kestapeer runs against it over 127.0.0.1. Every process a test starts
// is stopped by its pid in TearDown; every wait is bounded.
#ifndef _WIN32
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/hex.h"
#include "crypto/sha1.h"
#include "platform/socket.h"
#include "tests/tools/e2e_util.h"

namespace {

using e2e::fs::path;
namespace fs = e2e::fs;

// Goes into the server's profile as clientid128 and is matched letter for letter in the info,
// whois and search output. The push test addresses the same id in lower case, so it has to contain
// letters for that case to prove anything.
const char kServerId[] = "0123456789ABCDEF0123456789ABCDEF";

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The same seed gives the same bytes on any platform, since the standard fixes the mt19937
// sequence. The cast keeps the low 8 bits of each 32-bit draw, so NUL bytes occur and the result
// must be handled by length. With n = 0 it returns an empty string.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(gen());
  return s;
}

std::string sha1_hex(const std::string& data) {
  uint8_t d[20];
  sha1(data.data(), data.size(), d);
  return hex_string(d, 20);
}

// Sets access and modification time alike, in whole seconds. ASSERT_EQ needs a function returning
// void; on failure it records the error and leaves this helper, not the test that called it.
void set_mtime(const path& p, time_t t) {
  struct timeval tv[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(utimes(p.c_str(), tv), 0);
}

// A missing file gives 0, which differs from the times the tests set, so a comparison fails
// instead of passing by chance.
time_t mtime_of(const path& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? st.st_mtime : 0;
}

// The value after "key": in a JSON line.
std::string json_field(const std::string& line, const std::string& key) {
  // The quotes and the colon are part of the search text, so asking for id does not stop at a
  // longer key that ends in id. The colon must follow the key without a space.
  std::string k = "\"" + key + "\":";
  size_t p = line.find(k);
  if (p == std::string::npos) return "";
  p += k.size();
  // A string value keeps its quotes, a number ends before the comma or brace. From
  // {"id":12,"name":"a"} the key id gives 12 and name gives "a" with both quotes. With no end mark
  // found, substr runs to the end of the line.
  size_t e = line[p] == '"' ? line.find('"', p + 1) + 1 : line.find_first_of(",}", p);
  return line.substr(p, e - p);
}

// The line of text that holds part.
std::string line_with(const std::string& text, const std::string& part) {
  size_t p = text.find(part);
  if (p == std::string::npos) return "";
  size_t b = text.rfind('\n', p);
  // No newline before the match means it lies in the first line, which starts at 0. Likewise a
  // last line without a newline is taken to the end of the text, because substr cuts an oversized
  // length.
  b = b == std::string::npos ? 0 : b + 1;
  return text.substr(b, text.find('\n', p) - b);
}

// Node folders with keys, made once per program: key generation is the
// slow part of a node's set-up.
struct key_templates {
  path root;
  // The 40 characters kestakey prints for the server's key. Stays empty if they were not found,
  // which SetUp turns into a failure of the test.
  std::string server_hash;
};

// Builds the folders on the first call and hands out the same object afterwards. The pointer is
// set before the work starts, so a failed key generation is not tried again by later tests.
const key_templates& templates() {
  static std::unique_ptr<key_templates> t;
  if (t) return *t;
  t = std::make_unique<key_templates>();
  std::random_device rd;
  // The random part keeps test programs running at the same time out of each other's folders.
  t->root = fs::temp_directory_path() / ("kestapeer_e2e_keys_" + std::to_string(rd()));
  for (const char* who : {"server", "peer", "stranger"}) {
    fs::create_directories(t->root / who);
    e2e::result r =
        e2e::run(e2e::program("kestakey"), {"init", "--bits", "1024", "--no-password", (t->root / who).string()}, t->root);
    // ADD_FAILURE and not ASSERT, because the ASSERT macros cannot be used in a function that
    // returns a value.
    if (r.status != 0) ADD_FAILURE() << "kestakey init: " << r.err;
    if (std::string(who) == "server") {
      // The mark "-bit key " is 9 characters long, so the hash starts at p + 9.
      size_t p = r.out.find("-bit key ");
      if (p != std::string::npos) t->server_hash = r.out.substr(p + 9, 40);
    }
    // These are the nicks that write_profiles gives the same nodes. The KeysComeBack test expects
    // srv beside the server's hash, so a rename has to be made in both places.
    const std::string name = std::string(who) == "server" ? "srv" : std::string(who) == "peer" ? "peer1" : who;
    e2e::result x = e2e::run(e2e::program("kestakey"),
                             {"export", "--no-password", "--name", name, (t->root / who).string()}, t->root);
    // The file is named after the folder, not the nick: server.key, peer.key, stranger.key.
    // trust() builds its path the same way.
    e2e::spill(t->root / (std::string(who) + ".key"), x.out);
  }
  return *t;
}

// Gives a test its own copy of the node folders, its own share and its own port, while the slow
// key generation is shared through templates(). SetUp neither writes profiles nor starts the
// server: a test calls write_profiles() first, then start_server(), and then runs peers against
// it.
class KestapeerE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { (void)templates(); }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(templates().root, ec);
  }

  void SetUp() override {
    const key_templates& t = templates();
    // A fatal failure here makes gtest skip the test body, yet TearDown still runs. That is why
    // server_pid_ starts at -1 and the clean-up takes an error_code and does not throw.
    ASSERT_EQ(t.server_hash.size(), 40u);
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("kestapeer_e2e_" + std::to_string(rd()) + std::to_string(rd()));
    for (const char* who : {"server", "peer", "stranger"}) {
      fs::create_directories(root_ / who);
      // Copying leaves the templates as they were: trust() and the test that makes a new peer key
      // with --force change only this test's folders.
      for (const char* f : {"default.pr4", "kestasrv.ini"}) fs::copy_file(t.root / who / f, root_ / who / f);
    }
    server_ = root_ / "server";
    peer_ = root_ / "peer";
    // start_server() runs this copy without naming a folder, with the node folder as its working
    // directory.
    fs::copy_file(e2e::program("kestasrv"), server_ / "kestasrv");
    // A link needs trust in both directions, so the server learns the peer's key and the peer the
    // server's.
    trust(server_, "peer");
    trust(peer_, "server");
    trust(root_ / "stranger", "server");  // the stranger trusts the server, not the other way round

    share_ = server_ / "share";
    fs::create_directories(share_ / "docs");
    fs::create_directories(share_ / "media");
    readme_ = "kestasrv end-to-end share\n";
    e2e::spill(share_ / "docs" / "readme.txt", readme_);
    // Neither 150000 nor 600000 is a multiple of the 4096-byte chunk, so these files end in a
    // partial chunk. The differing seeds keep their contents apart.
    noise_ = random_bytes(150000, 1);
    e2e::spill(share_ / "docs" / "noise.bin", noise_);
    big_ = random_bytes(600000, 2);
    e2e::spill(share_ / "media" / "big.bin", big_);
    // 1000000000 is 2001-09-09T01:46:40Z, the text the search test expects, and the time a fetched
    // copy must carry.
    set_mtime(share_ / "docs" / "noise.bin", 1000000000);
    out_ = root_ / "out";
    fs::create_directories(out_);
    // Picked before the server runs, because the server's profile and the peers' command lines
    // must name the same port.
    port_ = e2e::free_port();
    ASSERT_NE(port_, 0);
  }

  void TearDown() override {
    // Catches peers left running when an assertion ended a test early. Those a test has already
    // stopped are skipped by running().
    for (pid_t p : children_)
      if (e2e::running(p)) e2e::stop(p, SIGTERM, 10);
    // The server ends a run on SIGTERM with status 0; anything else is a crash.
    if (server_pid_ > 0) {
      // The log is read only if the comparison fails, and so after the stop; it then includes what
      // the server wrote while shutting down. The folder must not be removed before this.
      EXPECT_EQ(e2e::stop(server_pid_, SIGTERM, 10), 0) << server_log();
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // whose is a template folder name such as "peer", not a nick like "peer1".
  void trust(const path& dir, const std::string& whose) {
    e2e::result r = e2e::run(e2e::program("kestakey"),
                             {"trust", (templates().root / (whose + ".key")).string(), dir.string()}, root_);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // The extra text is appended inside the [profile] section, so it must consist of whole lines
  // that end in a newline. Call this before start_server(). The stranger gets neither extra.
  void write_profiles(const std::string& server_extra = "", const std::string& peer_extra = "") {
    e2e::spill(server_ / "default.pr0", "[profile]\nnick=srv\nloglevel=5\nport=" + std::to_string(port_) +
                                             "\ndatabasepath=" + share_.string() + "\nclientid128=" + kServerId +
                                             "\nuserinfo=e2e server\nstorepass=1\nkeypass=\n" + server_extra);
    write_peer_profile(peer_, "nick=peer1\n" + peer_extra);
    write_peer_profile(root_ / "stranger", "nick=stranger\n");
  }
  // Replaces the whole file, so body has to repeat the nick. A test may call it between runs: each
  // kestapeer run is a new process and works from the profile as it then stands.
  static void write_peer_profile(const path& dir, const std::string& body) {
    e2e::spill(dir / "default.pr0", "[profile]\nloglevel=5\n" + body);
  }

  // Starts the server and waits until it accepts connections.
  void start_server() {
    e2e::child c = e2e::spawn((server_ / "kestasrv").string(), {"-i"}, server_, root_ / "server.out",
                              root_ / "server.log");
    server_pid_ = c.pid;
    ASSERT_GT(server_pid_, 0);
    const uint16_t port = port_;
    bool up = e2e::eventually(
        [port] {
          // Every attempt makes its own socket, so none is reused after a failed connect.
          socket_handle s;
          if (s.create_tcp() != 0) return false;
          return s.connect(parse_dotted_address("127.0.0.1"), port).status == CONNECT_DONE;
        },
        20);
    ASSERT_TRUE(up) << server_log();
  }

  // Reads the file anew on each call, which lets the eventually() loops see lines the server has
  // added since.
  std::string server_log() const { return e2e::slurp(root_ / "server.log"); }

  std::vector<std::string> peer_args(const path& dir, const std::vector<std::string>& args) const {
    std::vector<std::string> a{"--dir", dir.string(), "127.0.0.1:" + std::to_string(port_)};
    a.insert(a.end(), args.begin(), args.end());
    return a;
  }
  // Runs one kestapeer to its end, with out_ as working directory; relative names such as copy.bin
  // therefore land there. An empty dir means the trusted peer's folder. The --wait values passed
  // through here stay well below the limit of 60.
  e2e::result peer(const std::vector<std::string>& args, const path& dir = {}) {
    return e2e::run(e2e::program("kestapeer"), peer_args(dir.empty() ? peer_ : dir, args), out_, 60);
  }

  path root_, server_, peer_, share_, out_;
  std::string readme_, noise_, big_;
  uint16_t port_ = 0;
  // Kept apart from children_ because TearDown also checks the server's exit status. -1 means it
  // was not started.
  pid_t server_pid_ = -1;
  // Peers started with spawn() go in here at once, before the next assertion can leave the test.
  std::vector<pid_t> children_;
};

TEST_F(KestapeerE2E, InfoShowsWhatTheServerAnnounces) {
  write_profiles();
  start_server();
  // Without --dir the node folder is the program's own.
  fs::copy_file(e2e::program("kestapeer"), peer_ / "kestapeer");
  e2e::result r = e2e::run((peer_ / "kestapeer").string(), {"127.0.0.1:" + std::to_string(port_), "info"}, out_);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "link:    127.0.0.1:" + std::to_string(port_) + " as srv (" + templates().server_hash + ")"))
      << r.out;
  EXPECT_TRUE(has(r.out, "caps:    send buffer 2048, saturation 0, sees us as 127.0.0.1")) << r.out;
  EXPECT_TRUE(has(r.out, "ping:    nick srv, port " + std::to_string(port_))) << r.out;
  // The 3 files are readme.txt, noise.bin and big.bin from SetUp. Another file in the share
  // changes this count and the one for browsing / in SearchAndBrowse.
  EXPECT_TRUE(has(r.out, std::string("node:    srv, client id ") + kServerId + ", speed 128, 3 files")) << r.out;
  EXPECT_TRUE(has(server_log(), "Connected to remote host 127.0.0.1 as peer1")) << server_log();
}

TEST_F(KestapeerE2E, ChatAnswers) {
  write_profiles();
  start_server();
  struct {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> expect;  // in stdout (status 0) or stderr
  } cases[] = {
      {{"whois", "srv"},
       0,
       {std::string("srv: /iam/e2e server [") + kServerId + "/" + templates().server_hash +
        "] (KESTA Server v1.5 beta2 (build 407))"}},
      {{"whois", "SRV"}, 0, {"/iam/e2e server"}},
      {{"msg", "srv", "hello", "there"}, 0, {"srv: [autoreply] I am but a dumb server", "(acknowledged by srv)"}},
      {{"whois", "nobody", "--wait", "1"}, 1, {"kestapeer: not found: no answer from nobody within 1 s"}},
  };
  // A failed run reports on stderr, so the status decides which stream is searched. Only one case
  // sends a msg; a second one would upset the privmsg count below.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    e2e::result r = peer(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    for (const std::string& e : c.expect) EXPECT_TRUE(has(c.status == 0 ? r.out : r.err, e)) << r.out << r.err;
  }
  // The peer takes the auto-reply as an answer; were it to auto-reply in
  // turn, the two would echo each other for as long as the link lasts.
  const std::string log = server_log();
  // Counts the places where the server logged a private message. One is the peer's own "hello
  // there"; a second would be a reply from the peer.
  size_t privmsgs = 0;
  for (size_t p = log.find("privmsg("); p != std::string::npos; p = log.find("privmsg(", p + 1)) privmsgs++;
  EXPECT_EQ(privmsgs, 1u) << log;
  EXPECT_TRUE(has(log, "privmsg(peer1): hello there")) << log;
}

TEST_F(KestapeerE2E, KeysComeBack) {
  write_profiles();
  start_server();
  e2e::result r = peer({"keys"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The hash must be the one kestakey printed when the key was made. "trusted here" speaks of the
  // peer folder, where SetUp put the server's key.
  EXPECT_TRUE(has(r.out, "key:     " + templates().server_hash + " srv, 1024 bits, listening, trusted here")) << r.out;
}

TEST_F(KestapeerE2E, SearchAndBrowse) {
  write_profiles();
  start_server();
  struct {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> expect;
  } cases[] = {
      {{"search", "readme", "--wait", "2"},
       0,
       {std::string("node ") + kServerId + " (speed 128):", "ID  SIZE  TIME (UTC)", "/srv/share/docs/readme.txt"}},
      {{"search", "docs", "noise", "--wait", "2", "--json"},
       0,
       {"\"name\":\"/srv/share/docs/noise.bin\"", "\"size\":150000", "\"mtime\":1000000000",
        "\"time\":\"2001-09-09T01:46:40Z\""}},
      {{"browse", "/", "--wait", "2"}, 0, {"3 files, 0 MiB", "srv", "User"}},
      {{"browse", "/srv/share/", "--wait", "2"}, 0, {"2 files, 0 MiB", "docs", "Directory", "media"}},
      {{"browse", "/srv/share/docs/*s", "--wait", "2"}, 0, {"readme.txt", "noise.bin"}},
      {{"search", "no-such-file", "--wait", "1"}, 1, {"kestapeer: not found: no results within 1 s"}},
  };
  // The counts follow the folder asked for: / reports the 3 shared files, while /srv/share/
  // reports 2 for its two entries, docs and media, which are directories.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    e2e::result r = peer(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    for (const std::string& e : c.expect) EXPECT_TRUE(has(c.status == 0 ? r.out : r.err, e)) << r.out << r.err;
  }
}

TEST_F(KestapeerE2E, GetFetchesTheFile) {
  write_profiles();
  start_server();
  e2e::result s = peer({"search", "noise", "--json", "--wait", "2"});
  ASSERT_EQ(s.status, 0) << s.err;
  // The id comes from a search because get wants both id and name, and the id is not known
  // beforehand.
  const std::string id = json_field(line_with(s.out, "noise.bin"), "id");
  ASSERT_FALSE(id.empty()) << s.out;

  // With -o the final name differs from the name used during the transfer, so the checks below can
  // tell that noise.bin and its state file are gone once copy.bin is there.
  e2e::result r = peer({"get", id, "/srv/share/docs/noise.bin", "-o", "copy.bin"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(e2e::slurp(out_ / "copy.bin"), noise_);
  // The time set on the shared file in SetUp, not the time of the download.
  EXPECT_EQ(mtime_of(out_ / "copy.bin"), 1000000000);
  EXPECT_FALSE(fs::exists(out_ / "noise.bin"));
  EXPECT_FALSE(fs::exists(out_ / "noise.bin.KESTASTATE"));
  EXPECT_TRUE(has(r.out, "saved copy.bin: 150000 bytes, SHA-1 " + sha1_hex(noise_) + " verified")) << r.out;
  EXPECT_TRUE(has(r.out, "into copy.bin (as ./noise.bin until it is whole)")) << r.out;
  EXPECT_TRUE(has(r.err, "progress: ")) << r.err;  // plain lines: stderr is no terminal here

  // The second case depends on the fetch above having left copy.bin in place. The others fail on
  // the id or on the pairing of id and name.
  struct {
    std::vector<std::string> args;
    std::string message;
  } failures[] = {
      {{"get", id, "other-name.bin"}, "kestapeer: not found: the server has no file " + id + " named other-name.bin"},
      {{"get", id, "noise.bin", "-o", "copy.bin"}, "copy.bin exists; nothing was fetched"},
      {{"get", "x", "noise.bin"}, "'x' is not a file id"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.message);
    e2e::result e = peer(f.args);
    EXPECT_EQ(e.status, 1) << e.out << e.err;
    EXPECT_TRUE(has(e.err, f.message)) << e.err;
  }
  // A refused name leaves nothing behind.
  EXPECT_FALSE(fs::exists(out_ / "other-name.bin"));
  EXPECT_FALSE(fs::exists(out_ / "other-name.bin.KESTASTATE"));

  // The peer folder's download limits hold a fetch too: with no descriptors
  // to spare for its links, it waits, and gives up when the wait is over.
  write_peer_profile(peer_, "nick=peer1\nlimit_in_cons=2000000000\n");
  e2e::result held = peer({"get", id, "noise.bin", "--wait", "1"});
  EXPECT_EQ(held.status, 1) << held.out << held.err;
  EXPECT_TRUE(has(held.out, "queued: ")) << held.out;
  EXPECT_TRUE(has(held.err, "kestapeer: the download of noise.bin did not get a slot within 1 s")) << held.err;
  EXPECT_FALSE(fs::exists(out_ / "noise.bin"));
  EXPECT_FALSE(fs::exists(out_ / "noise.bin.KESTASTATE"));
}

TEST_F(KestapeerE2E, InterruptedGetResumes) {
  write_profiles();
  start_server();
  e2e::result s = peer({"search", "big.bin", "--json", "--wait", "2"});
  const std::string id = json_field(line_with(s.out, "big.bin"), "id");
  ASSERT_FALSE(id.empty()) << s.out << s.err;

  // spawn() and not peer(), since peer() returns only when the program has ended and this one must
  // be stopped halfway.
  e2e::child c = e2e::spawn(e2e::program("kestapeer"), peer_args(peer_, {"get", id, "big.bin"}), out_,
                            root_ / "get1.out", root_ / "get1.err");
  children_.push_back(c.pid);
  const path target = out_ / "big.bin";
  ASSERT_TRUE(e2e::eventually(
      [&] {
        std::error_code ec;
        // On an error file_size returns the largest possible value, which would pass the size
        // test. The !ec after it rejects that, and has to come second because the call is what
        // sets ec.
        return fs::file_size(target, ec) >= 100000 && !ec;
      },
      30))
      << e2e::slurp(c.err);
  // An interrupted peer ends with status 1, unlike the server, for which SIGTERM is a normal end
  // with 0.
  EXPECT_EQ(e2e::stop(c.pid, SIGTERM, 20), 1);
  const std::string out1 = e2e::slurp(c.out);
  EXPECT_TRUE(has(out1, "interrupted: ./big.bin.KESTASTATE keeps ")) << out1 << e2e::slurp(c.err);

  // The state record, read on its own terms: magic, version, size, digest,
  // one bit per chunk, nick.
  const std::string state = e2e::slurp(out_ / "big.bin.KESTASTATE");
  // Rounded up: 600000 bytes make 146 full chunks and one of 1984 bytes, so 147. The bitmap is
  // rounded up the same way, (147 + 7) / 8 = 19 bytes.
  const uint32_t chunks = (600000 + 4095) / 4096;
  const size_t bitmap = (chunks + 7) / 8;
  // Reads four bytes, lowest first, by starting at the highest: C0 27 09 00 gives 0x000927C0,
  // which is 600000. The uint8_t cast keeps bytes from 0x80 up from turning negative where char is
  // signed.
  auto le32 = [&](size_t at) {
    uint32_t v = 0;
    for (int k = 3; k >= 0; k--) v = (v << 8) | uint8_t(state[at + size_t(k)]);
    return v;
  };
  // 36 bytes before the bitmap, 19 of bitmap and 31 after it, 86 in all. This must be an ASSERT,
  // because the reads below use fixed offsets and would run past the end of a shorter file.
  ASSERT_EQ(state.size(), 36 + bitmap + 31);
  // The length 8 is given explicitly, as the literal contains NUL bytes and would otherwise be cut
  // at the first.
  EXPECT_EQ(state.substr(0, 8), std::string("\xFE\xFE\xFF\xFF\x01\x01\x00\x00", 8));
  EXPECT_EQ(le32(8), 600000u);
  uint32_t present = 0;
  // Chunks are numbered from the lowest bit up: chunk 10 is bit 2 of byte 37. Inside this loop c
  // is the chunk number and hides the child process c.
  for (uint32_t c = 0; c < chunks; c++) present += (uint8_t(state[36 + c / 8]) >> (c % 8)) & 1;
  // The interruption must have struck partway. With no chunk or with all of them present, the
  // second run would show nothing about resuming.
  ASSERT_GT(present, 0u);
  ASSERT_LT(present, chunks);
  EXPECT_TRUE(has(out1, "keeps " + std::to_string(present) + " of " + std::to_string(chunks) + " chunks")) << out1;

  // Runs in the same folder, where it finds big.bin and its state file. The figures expected below
  // follow from the bitmap: with 40 chunks present, 107 of 147 would be fetched.
  e2e::result r = peer({"get", id, "big.bin"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "resuming: " + std::to_string(present) + " of " + std::to_string(chunks) + " chunks present"))
      << r.out;
  EXPECT_TRUE(has(r.out, "fetched " + std::to_string(chunks - present) + " of " + std::to_string(chunks) +
                             " chunks in this run (" + std::to_string(present) + " were present, 0 of them fetched again)"))
      << r.out;
  // The resumed run gets no digest from the server (it no longer asks for
  // chunk 0); the one recorded at the start is checked instead.
  EXPECT_TRUE(has(r.out, "SHA-1 " + sha1_hex(big_) + " verified")) << r.out;
  EXPECT_EQ(e2e::slurp(target), big_);
  EXPECT_FALSE(fs::exists(out_ / "big.bin.KESTASTATE"));
}

TEST_F(KestapeerE2E, PushLandsInTheDownloadFolder) {
  write_profiles();
  start_server();
  // A large file, a tiny one and an empty one, which has no content to send but must still arrive.
  // pushed.bin is pushed a second time after the loop, so it has to stay among the cases.
  struct {
    std::string name, to;
    size_t size;
  } cases[] = {
      {"pushed.bin", "srv", 70000},
      {"by-id.txt", "0123456789abcdef0123456789abcdef", 5},  // the id in any case
      {"empty.dat", "srv", 0},
  };
  unsigned seed = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = random_bytes(c.size, seed++);
    e2e::spill(out_ / c.name, data);
    set_mtime(out_ / c.name, 1234567890);
    e2e::result r = peer({"push", c.name, "--to", c.to, "--wait", "20"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "completed: the node has all of " + c.name)) << r.out;
    // The server finishes the file at its next tick.
    const path landed = server_ / "downloads" / c.name;
    // The file's presence alone does not show that it is whole; the state file beside it must be
    // gone as well before the contents are compared.
    ASSERT_TRUE(e2e::eventually([&] { return fs::exists(landed) && !fs::exists(landed.string() + ".KESTASTATE"); }, 10))
        << server_log();
    EXPECT_EQ(e2e::slurp(landed), data);
    EXPECT_EQ(mtime_of(landed), 1234567890);
  }
  // The same name again: the server keeps its finished file and refuses.
  e2e::result again = peer({"push", "pushed.bin", "--to", "srv", "--wait", "20"});
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(has(again.err, "already has a finished file named pushed.bin")) << again.err;
  // The operator of the server reads of it too.
  EXPECT_TRUE(e2e::eventually([&] { return has(server_log(), "(4)Warning :"); }, 10));
  EXPECT_TRUE(has(server_log(), "Refused pushed file pushed.bin from peer1: File already exists")) << server_log();
}

TEST_F(KestapeerE2E, ThePeerFindsAKeyPasswordLikeTheServer) {
  // A peer key under a password, given by keypassfile (owner-only) or refused.
  e2e::spill(root_ / "pw", "peer secret\n");
  // Sets exactly 0600, whatever the umask gave the new file. The mode 0604 expected further down
  // builds on this.
  fs::permissions(root_ / "pw", fs::perms::owner_read | fs::perms::owner_write);
  // --force replaces the key copied from the template. The trust SetUp gave the server covers the
  // old key, so the new one is exported and trusted before the server starts.
  e2e::result init = e2e::run(e2e::program("kestakey"),
                              {"init", "--force", "--bits", "1024", "--password-file", (root_ / "pw").string(),
                               peer_.string()},
                              root_);
  ASSERT_EQ(init.status, 0) << init.err;
  e2e::spill(root_ / "peer.key", e2e::run(e2e::program("kestakey"),
                                          {"export", "--password-file", (root_ / "pw").string(), peer_.string()},
                                          root_).out);
  e2e::result t = e2e::run(e2e::program("kestakey"), {"trust", (root_ / "peer.key").string(), server_.string()}, root_);
  ASSERT_EQ(t.status, 0) << t.err;
  write_profiles("", "keypassfile=" + (root_ / "pw").string() + "\n");
  start_server();
  e2e::result r = peer({"whois", "srv", "--wait", "3"});
  EXPECT_EQ(r.status, 0) << r.err;

  // Only the file's mode changes between the two runs, 0600 to 0604, so the different outcome can
  // come from nothing else in the set-up.
  fs::permissions(root_ / "pw", fs::perms::others_read, fs::perm_options::add);
  r = peer({"whois", "srv", "--wait", "3"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.err, "may be read by others (mode 0604); it is not used")) << r.err;
  EXPECT_TRUE(has(r.err, "needs a password")) << r.err;
}

TEST_F(KestapeerE2E, UntrustedPeerIsRefused) {
  write_profiles();
  start_server();
  // The stranger trusts the server, so the refusal has to come from the server's side, as its log
  // confirms.
  e2e::result r = peer({"info"}, root_ / "stranger");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.err, "kestapeer: link to 127.0.0.1:" + std::to_string(port_) + " refused")) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(has(server_log(), "Initial connect: Unknown Pubkey hash")) << server_log();
  // One link per key: while one peer is linked, a second run with the same
  // key is turned away. The first waits far longer than the second can take
  // on a slow machine, and is stopped once the second is done.
  e2e::child first = e2e::spawn(e2e::program("kestapeer"), peer_args(peer_, {"search", "zzz", "--wait", "120"}), out_,
                                root_ / "first.out", root_ / "first.err");
  children_.push_back(first.pid);
  // The second run may start only after the server has logged the first link; otherwise the second
  // could be the one that gets in.
  ASSERT_TRUE(e2e::eventually([&] { return has(server_log(), "Connected to remote host 127.0.0.1 as peer1"); }, 20));
  e2e::result second = peer({"info"});
  EXPECT_EQ(second.status, 1);
  EXPECT_TRUE(has(second.err, "another link with this peer's key")) << second.err;
  EXPECT_TRUE(e2e::running(first.pid)) << e2e::slurp(first.err);
  // Ends the first link before the next run with the same key, which would otherwise be turned
  // away for having a link already.
  EXPECT_EQ(e2e::stop(first.pid, SIGTERM, 20), 1);

  // The other way round: this peer does not trust the server's key; the
  // reason comes from the link's close reason and names the key.
  const path keys = peer_ / "default.pr3";
  const std::string saved = e2e::slurp(keys);
  // Empties the peer's list of trusted keys for a single run. It is put back before the checks, so
  // the last run below has the folder as it was.
  e2e::spill(keys, "");
  e2e::result u = peer({"info"});
  e2e::spill(keys, saved);
  EXPECT_EQ(u.status, 1);
  EXPECT_TRUE(has(u.err, "kestapeer: link to 127.0.0.1:" + std::to_string(port_) +
                             " refused: this peer does not trust the server's key ("))
      << u.err;
  // This line belongs to the second run above, turned away while the first was linked, not to the
  // missing trust just tested.
  EXPECT_TRUE(has(server_log(), "is already connected more times than limit permits")) << server_log();

  // Nothing listens on a port picked just now.
  uint16_t closed = e2e::free_port();
  e2e::result c = e2e::run(e2e::program("kestapeer"),
                           {"--dir", peer_.string(), "127.0.0.1:" + std::to_string(closed), "info"}, out_);
  EXPECT_EQ(c.status, 1);
  EXPECT_TRUE(has(c.err, "cannot connect to 127.0.0.1:" + std::to_string(closed))) << c.err;
}

TEST_F(KestapeerE2E, StealthModeNeedsTheSameNetwork) {
  write_profiles("networkname=e2e mesh\npresharedkey=1\n");
  start_server();
  struct {
    std::string peer_profile;
    int status;
  } cases[] = {
      {"networkname=e2e mesh\npresharedkey=1\n", 0},
      {"", 1},
      {"networkname=other mesh\npresharedkey=1\n", 1},
  };
  // The server keeps its network name throughout; only the peer's profile changes. A peer without
  // the mode and one with another name must both fail.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer_profile);
    write_peer_profile(peer_, "nick=peer1\n" + c.peer_profile);
    e2e::result r = peer({"info"});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (c.status == 0) {
      EXPECT_TRUE(has(r.out, "node:    srv, client id ")) << r.out;
    }
  }
  // The stealth link carries transfers like any other.
  write_peer_profile(peer_, "nick=peer1\nnetworkname=e2e mesh\npresharedkey=1\n");
  e2e::result s = peer({"search", "readme", "--json", "--wait", "2"});
  ASSERT_EQ(s.status, 0) << s.err;
  const std::string id = json_field(line_with(s.out, "readme.txt"), "id");
  e2e::result g = peer({"get", id, "readme.txt"});
  ASSERT_EQ(g.status, 0) << g.out << g.err;
  EXPECT_EQ(e2e::slurp(out_ / "readme.txt"), readme_);
}

TEST_F(KestapeerE2E, UsageErrorsNeedNoServer) {
  struct {
    std::vector<std::string> args;
    int status;
    std::string text;  // in stdout (status 0) or stderr
  } cases[] = {
      {{"--help"}, 0, "usage: kestapeer [options] HOST[:PORT] COMMAND"},
      {{"get", "--help"}, 0, "usage: kestapeer [options] HOST[:PORT] get ID NAME"},
      {{"localhost", "push", "--help"}, 0, "--to NICK|CLIENTID"},
      {{}, 2, "usage: kestapeer"},
      {{"localhost"}, 2, "no command given"},
      {{"info"}, 2, "info needs the server first"},
      {{"localhost", "frob"}, 2, "unknown command 'frob'"},
      {{"localhost:0", "info"}, 2, "is not HOST or HOST:PORT"},
      {{"localhost", "info", "--json"}, 2, "info does not take --json"},
      {{"localhost", "push", "file"}, 2, "push needs --to"},
      {{"localhost", "browse", "music"}, 2, "browse needs a path beginning with /"},
      {{"localhost", "search", "--wait", "soon", "x"}, 2, "--wait wants a number of seconds"},
      {{"--bogus"}, 2, "unknown option '--bogus'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Calls run() directly, because peer() would put --dir and an address in front and hide the
    // very errors under test. Status 2 marks a wrong command line, in contrast to the 1 of a run
    // that failed.
    e2e::result r = e2e::run(e2e::program("kestapeer"), c.args, out_);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(has(c.status == 0 ? r.out : r.err, c.text)) << r.out << r.err;
  }
}

}  // namespace
#else
#include <gtest/gtest.h>

// These tests start Linux processes (fork, exec, signals). On Windows the
// programs are tested across processes by scripts/check.d/50-windows.
TEST(KestapeerE2E, NotOnWindows) { GTEST_SKIP() << "starts processes with fork and signals; see scripts/check.d/50-windows"; }
#endif
