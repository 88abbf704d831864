// The console of a real kestasrv process, asked over 127.0.0.1 while a
// kestapeer holds a link and fetches a file. Every process a test starts is
// stopped by its pid in TearDown; every wait is bounded.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "platform/socket.h"
#include "tests/tools/e2e_util.h"

namespace {

namespace fs = e2e::fs;
using fs::path;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Server and peer folders with keys, made once per program.
const path& key_root() {
  // The path doubles as the mark that the keys are made: once it is set, later calls return at
  // once, and the tests share one slow key generation.
  static path root;
  if (!root.empty()) return root;
  std::random_device rd;
  root = fs::temp_directory_path() / ("kesta_console_keys_" + std::to_string(rd()));
  for (const char* who : {"server", "peer"}) {
    fs::create_directories(root / who);
    e2e::result r =
        e2e::run(e2e::program("kestakey"), {"init", "--bits", "1024", "--no-password", (root / who).string()}, root);
    // ASSERT_* returns without a value, so it cannot stand in a function that returns a reference.
    if (r.status != 0) ADD_FAILURE() << "kestakey init: " << r.err;
    // The exported names are the same as the nicks that start_server writes into the two profiles.
    e2e::result x = e2e::run(e2e::program("kestakey"), {"export", "--no-password", "--name",
                                                         std::string(who) == "server" ? "srv" : "peer1",
                                                         (root / who).string()},
                             root);
    // The key comes on kestakey's standard output and is kept beside the two folders as server.key
    // and peer.key, where trust() looks for it.
    e2e::spill(root / (std::string(who) + ".key"), x.out);
  }
  return root;
}

// Each test works in a folder of its own, with copies of the shared keys, so nothing one server
// writes reaches the next test. SetUp prepares files and port numbers but starts nothing. A test
// calls start_server itself, which lets it add settings or occupy a port beforehand.
class ConsoleE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { (void)key_root(); }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(key_root(), ec);
  }

  void SetUp() override {
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("kesta_console_" + std::to_string(rd()) + std::to_string(rd()));
    for (const char* who : {"server", "peer"}) {
      fs::create_directories(root_ / who);
      for (const char* f : {"default.pr4", "kestasrv.ini"}) fs::copy_file(key_root() / who / f, root_ / who / f);
    }
    server_ = root_ / "server";
    peer_ = root_ / "peer";
    fs::copy_file(e2e::program("kestasrv"), server_ / "kestasrv");
    trust(server_, "peer");
    trust(peer_, "server");
    fs::create_directories(server_ / "share");
    // The fixed seed gives the same bytes in each run. Their number, 400000, is the total the
    // transfer test expects in the upload's status.
    std::mt19937 gen(7);
    std::string big(400000, '\0');
    for (char& c : big) c = char(gen());
    e2e::spill(server_ / "share" / "big.bin", big);
    fs::create_directories(root_ / "out");
    // Only the numbers are chosen here. The server binds them later, so a test can take web_port_
    // first.
    port_ = e2e::free_port();
    web_port_ = e2e::free_port();
    ASSERT_NE(port_, 0);
    ASSERT_NE(web_port_, 0);
  }

  void TearDown() override {
    // Peers stop before the server, and both before root_ is removed, since they run in folders
    // below it. A peer's result is not looked at, because its fetch may be cut short here.
    for (pid_t p : children_)
      if (e2e::running(p)) e2e::stop(p, SIGTERM, 10);
    if (server_pid_ > 0) {
      // Each test that starts a server also checks here how it ends on SIGTERM.
      EXPECT_EQ(e2e::stop(server_pid_, SIGTERM, 10), 0) << server_log();
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Puts the public key of whose into dir. A failed ASSERT returns from this function only, so
  // SetUp goes on, but gtest then skips the test's body.
  void trust(const path& dir, const std::string& whose) {
    e2e::result r = e2e::run(e2e::program("kestakey"), {"trust", (key_root() / (whose + ".key")).string(), dir.string()},
                             root_);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // extra goes at the end of the server's profile and has to be whole "name=value" lines, each
  // with its line break. The function returns once the mesh port accepts a connection and the log
  // tells how the console's start went, so a test may use both at once.
  void start_server(const std::string& extra) {
    e2e::spill(server_ / "default.pr0", "[profile]\nnick=srv\nloglevel=4\nport=" + std::to_string(port_) +
                                            "\nwebport=" + std::to_string(web_port_) + "\ndatabasepath=" +
                                            (server_ / "share").string() + "\nstorepass=1\nkeypass=\n" + extra);
    e2e::spill(peer_ / "default.pr0", "[profile]\nnick=peer1\n");
    e2e::child c =
        e2e::spawn((server_ / "kestasrv").string(), {"-i"}, server_, root_ / "server.out", root_ / "server.log");
    server_pid_ = c.pid;
    ASSERT_GT(server_pid_, 0);
    const uint16_t port = port_;
    // The process exists before its listener does, so connecting is tried again, with a new socket
    // each time, for up to 20 seconds.
    ASSERT_TRUE(e2e::eventually(
        [port] {
          socket_handle s;
          return s.create_tcp() == 0 && s.connect(parse_dotted_address("127.0.0.1"), port).status == CONNECT_DONE;
        },
        20))
        << server_log();
    // The console comes up (or gives up) right after the mesh listener.
    ASSERT_TRUE(e2e::eventually(
        [this] { return has(server_log(), "web console on") || has(server_log(), "web console: cannot"); }, 20))
        << server_log();
  }

  std::string server_log() const { return e2e::slurp(root_ / "server.log"); }
  // No test sets webtoken; the server writes it into its own profile, so this is of use only after
  // start_server. The 9 skips "webtoken=" and the next 32 characters are the token. Without the
  // entry the result is empty.
  std::string token() const {
    std::string p = e2e::slurp(server_ / "default.pr0");
    size_t at = p.find("webtoken=");
    return at == std::string::npos ? "" : p.substr(at + 9, 32);
  }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", web_port_);
    c.set_connection_timeout(5, 0);
    c.set_read_timeout(5, 0);
    return c;
  }
  httplib::Headers bearer() const { return {{"Authorization", "Bearer " + token()}}; }

  path root_, server_, peer_;
  uint16_t port_ = 0, web_port_ = 0;
  // TearDown stops the server only if this is above 0, as kill() takes -1 to mean every process it
  // may signal.
  pid_t server_pid_ = -1;
  std::vector<pid_t> children_;
};

TEST_F(ConsoleE2E, TokenGuardsEveryPage) {
  start_server("");
  const std::string t = token();
  ASSERT_EQ(t.size(), 32u);
  EXPECT_TRUE(has(server_log(), "web console on http://127.0.0.1:" + std::to_string(web_port_) + "/"));
  EXPECT_FALSE(has(server_log(), t));
  httplib::Client c = client();

  // The page and its files hold no secret: they come without the token.
  for (const char* page : {"/", "/app.js", "/app.css"}) {
    SCOPED_TRACE(page);
    auto r = c.Get(page);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->get_header_value("Set-Cookie").empty());
    EXPECT_FALSE(has(r->body, t));
  }
  auto page = c.Get("/");
  ASSERT_TRUE(page);
  EXPECT_TRUE(has(page->body, "<table id=\"links\"") && has(page->body, "id=\"token-form\""));

  // Everything else wants the header: a cookie or a query holding the token
  // (which any other server on this host could have been handed) is refused.
  for (const char* api : {"/api/status", "/metrics", "/api/downloads", "/api/nodes"}) {
    SCOPED_TRACE(api);
    const std::pair<const char*, httplib::Headers> tries[] = {
        {"nothing", {}},
        {"wrong token", {{"Authorization", "Bearer " + std::string(32, '0')}}},
        {"cookie", {{"Cookie", "kesta_token=" + t}}},
    };
    for (const auto& [what, headers] : tries) {
      auto r = c.Get(api, headers);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 401) << what;
    }
    auto query = c.Get(std::string(api) + "?token=" + t);
    ASSERT_TRUE(query);
    EXPECT_EQ(query->status, 401);
    auto right = c.Get(api, bearer());
    ASSERT_TRUE(right);
    EXPECT_EQ(right->status, 200);
  }
  auto status = c.Get("/api/status", bearer());
  ASSERT_TRUE(status);
  EXPECT_EQ(nlohmann::json::parse(status->body)["node"]["nick"], "srv");

  // SIGUSR1: the status in the log, without the console.
  ASSERT_EQ(kill(server_pid_, SIGUSR1), 0);
  EXPECT_TRUE(e2e::eventually([this] { return has(server_log(), "status: 0 links, 0 pending"); }, 10)) << server_log();
  EXPECT_TRUE(has(server_log(), "status: share 1 files"));
}

// The link and the upload show up while they run: the server's sending is
// throttled so the fetch lasts a few seconds.
TEST_F(ConsoleE2E, StatusAndMetricsDuringATransfer) {
  start_server("throttleflag=2\nthrottlesend=100\n");
  // The search runs to its end first, since the fetch needs the file's id from its output.
  e2e::result s = e2e::run(e2e::program("kestapeer"),
                           {"--dir", peer_.string(), "127.0.0.1:" + std::to_string(port_), "search", "big", "--json",
                            "--wait", "2"},
                           root_ / "out", 30);
  ASSERT_EQ(s.status, 0) << s.err;
  const size_t at = s.out.find("\"id\":");
  ASSERT_NE(at, std::string::npos) << s.out;
  // Takes the text between the five characters of "id": and the next comma, so "id":12, gives 12.
  const std::string id = s.out.substr(at + 5, s.out.find(',', at) - at - 5);
  // Spawned and not run to its end, because the status has to be asked while the fetch goes on.
  // TearDown stops it if it is still running.
  e2e::child get = e2e::spawn(e2e::program("kestapeer"),
                              {"--dir", peer_.string(), "127.0.0.1:" + std::to_string(port_), "get", id, "big.bin"},
                              root_ / "out", root_ / "get.out", root_ / "get.err");
  children_.push_back(get.pid);

  httplib::Client c = client();
  nlohmann::json seen;
  const bool mid_transfer = e2e::eventually(
      [&] {
        auto r = c.Get("/api/status", bearer());
        if (!r || r->status != 200) return false;
        nlohmann::json j = nlohmann::json::parse(r->body);
        if (j["links"].size() != 1 || j["uploads"].size() != 1) return false;
        const auto& u = j["uploads"][0];
        // Both ends are refused: an upload that has sent nothing yet, or has sent everything, does
        // not show progress.
        if (u["done"] <= 0 || u["done"] >= u["total"]) return false;
        // Kept so that the checks below look at this same moment; a new request could find the
        // upload finished.
        seen = j;
        return true;
      },
      20);
  ASSERT_TRUE(mid_transfer) << server_log();
  EXPECT_TRUE(has(seen["links"][0]["peer"], "peer1")) << seen["links"][0];
  EXPECT_EQ(seen["links"][0]["direction"], "in");
  EXPECT_EQ(seen["uploads"][0]["total"], 400000);
  EXPECT_TRUE(has(seen["uploads"][0]["file"], "big.bin"));
  EXPECT_GT(seen["counters"]["messages_received"]["file_request"], 0);
  EXPECT_GT(seen["counters"]["bytes_out"], 0);
  EXPECT_EQ(seen["share"]["scan"], "finished");

  // A later request than the one kept in seen, so the upload must still be running for its count
  // to be 1.
  auto m = c.Get("/metrics", bearer());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, 200);
  EXPECT_TRUE(has(m->get_header_value("Content-Type"), "text/plain; version=0.0.4"));
  // The line breaks on both sides make each text match a whole line, so a value of 10 does not
  // pass for 1. Two links were admitted but one is open, as the search had a link of its own that
  // has ended.
  for (const char* want : {"\nkesta_links 1\n", "\nkesta_uploads_active 1\n", "\nkesta_links_admitted_total 2\n",
                           "\nkesta_share_files 1\n"})
    EXPECT_TRUE(has(m->body, want)) << want << "\n" << m->body;
}

// Requests that make the node act: only with the token in the header, and
// only with a well-formed body; offers only of files inside the shares.
TEST_F(ConsoleE2E, ClientRequestsAreCheckedBeforeTheNodeActs) {
  start_server("");
  httplib::Client c = client();
  // Without the header nothing acts, whatever else the request carries.
  const httplib::Headers by_cookie{{"Cookie", "kesta_token=" + token()}};
  auto act = c.Post("/api/searches", by_cookie, R"({"terms":"big"})", "application/json");
  ASSERT_TRUE(act);
  EXPECT_EQ(act->status, 401);
  auto cancel = c.Delete("/api/downloads/1", by_cookie);
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->status, 401);

  const std::string id(32, 'A');
  struct {
    const char* path;
    std::string body;
    int status;
  } cases[] = {
      {"/api/searches", R"({"terms":"big"})", 202},
      {"/api/searches", "not json", 400},
      {"/api/searches", R"(["big"])", 400},
      {"/api/searches", R"({"terms":""})", 400},
      {"/api/searches", R"({"terms":")" + std::string(256, 'x') + R"("})", 400},
      {"/api/searches", R"({"terms":7})", 400},
      {"/api/browse", R"({"path":"/srv/"})", 202},
      {"/api/browse", R"({"path":"srv"})", 400},
      {"/api/downloads", R"({"node":")" + id + R"(","id":3,"name":"a.bin"})", 202},
      {"/api/downloads", R"({"node":"12","id":3,"name":"a.bin"})", 400},
      {"/api/downloads", R"({"node":")" + id + R"(","id":-1,"name":"a.bin"})", 400},
      {"/api/downloads", R"({"node":")" + id + R"(","id":3,"name":"dir/"})", 400},
      {"/api/chat", R"({"to":"nobody","text":"hi"})", 404},
      {"/api/chat", R"({"to":"","text":"hi"})", 400},
      {"/api/whois", R"({"to":"nobody"})", 404},
      {"/api/pushes", R"({"path":"/a/b.bin","to":"nobody"})", 404},
      {"/api/pushes", R"({"path":"relative.bin","to":"x"})", 400},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.path) + " " + k.body);
    auto r = c.Post(k.path, bearer(), k.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status) << r->body;
  }

  // The fetch of a file from a node that is not there has its slot (one
  // of recv_maxdl) and waits for an answer, and cancels.
  nlohmann::json list;
  ASSERT_TRUE(e2e::eventually(
      [&] {
        auto r = c.Get("/api/downloads", bearer());
        list = r && r->status == 200 ? nlohmann::json::parse(r->body) : nlohmann::json::array();
        return list.size() == 1 && list[0]["state"] == "running";
      },
      10))
      << list;
  auto del = c.Delete("/api/downloads/" + std::to_string(list[0]["id"].get<int>()), bearer());
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 202);
  EXPECT_TRUE(e2e::eventually(
      [&] {
        auto r = c.Get("/api/downloads", bearer());
        return r && r->status == 200 && nlohmann::json::parse(r->body)[0]["state"] == "cancelled";
      },
      10));
}

// A console that cannot have its port says so, and the server runs on.
TEST_F(ConsoleE2E, PortInUseLeavesTheServerRunning) {
  // Holds the console's port until the test ends. It has to listen before start_server, so that
  // the server finds the port in use.
  socket_handle taken;
  ASSERT_EQ(taken.create_tcp(), 0);
  ASSERT_EQ(taken.bind_any(web_port_), 0);
  ASSERT_EQ(taken.listen(4), 0);
  // Gets through although there is no console, since its last wait also accepts the "cannot" line.
  start_server("");
  EXPECT_TRUE(has(server_log(), "(3)Error   :")) << server_log();
  EXPECT_TRUE(has(server_log(), "web console: cannot listen on 127.0.0.1:" + std::to_string(web_port_)));
  // A peer's request over the mesh port shows that the node still answers, which a live process
  // alone would not.
  e2e::result r = e2e::run(e2e::program("kestapeer"),
                           {"--dir", peer_.string(), "127.0.0.1:" + std::to_string(port_), "info"}, root_ / "out", 30);
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace

namespace {

// Clients that trickle header bytes neither hold up a request with the
// token nor a SIGTERM: the server ends while they are still sending.
TEST_F(ConsoleE2E, TricklingClientsHoldNothingUp) {
  start_server("");
  ASSERT_TRUE(has(server_log(), "web console on")) << server_log();
  std::atomic<bool> quit{false};
  std::atomic<int> ended_by_server{0}, sending{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 12; i++) {
    clients.emplace_back([&] {
      socket_handle s;
      if (s.create_tcp() != 0 || s.connect(parse_dotted_address("127.0.0.1"), web_port_).status != CONNECT_DONE)
        return;
      const std::string start = "GET /api/status HTTP/1.1\r\nX-Slow: ";
      if (s.send(start.data(), start.size()).status != IO_OK) return;
      sending++;
      // A byte every 50 ms for at most 20 s.
      for (int t = 0; t < 400 && !quit; t++) {
        char b = 'a';
        if (s.send(&b, 1).status != IO_OK || (s.readable() && s.recv(&b, 1).status != IO_OK)) {
          ended_by_server++;
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  EXPECT_TRUE(e2e::eventually([&] { return sending == int(clients.size()); }, 10)) << sending;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto r = client().Get("/api/status", bearer());
  EXPECT_TRUE(r && r->status == 200);
  const int status = e2e::stop(server_pid_, SIGTERM, 10);
  server_pid_ = -1;
  EXPECT_EQ(status, 0) << server_log();
  // Each client sees its connection end (not its own 20 s run out).
  EXPECT_TRUE(e2e::eventually([&] { return ended_by_server == sending; }, 5)) << ended_by_server;
  quit = true;
  for (std::thread& t : clients) t.join();
}

// A shared file to the browser: by header or by a link signed for it, whole
// or by ranges, named for saving; only while it is the file that was shared.
TEST_F(ConsoleE2E, SharedFilesGoToTheBrowser) {
  start_server("");
  httplib::Client c = client();
  // This server's own files come in its own searches, ids and all.
  auto posted = c.Post("/api/searches", bearer(), R"({"terms":"big","seconds":1})", "application/json");
  ASSERT_TRUE(posted);
  ASSERT_EQ(posted->status, 202);
  const std::string sid = std::to_string(nlohmann::json::parse(posted->body)["id"].get<int>());
  nlohmann::json search;
  ASSERT_TRUE(e2e::eventually(
      [&] {
        auto r = c.Get("/api/searches/" + sid, bearer());
        if (!r || r->status != 200) return false;
        search = nlohmann::json::parse(r->body);
        return search["nodes"].size() == 1;
      },
      10));
  ASSERT_EQ(search["nodes"][0]["own"], true) << search;
  const int id = search["nodes"][0]["results"][0]["id"];
  const std::string file = "share/" + std::to_string(id);
  const std::string data = e2e::slurp(server_ / "share" / "big.bin");

  auto whole = c.Get("/api/files/" + file, bearer());
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->status, 200) << whole->body;
  EXPECT_TRUE(whole->body == data);
  EXPECT_EQ(whole->get_header_value("Content-Length"), std::to_string(data.size()));
  EXPECT_EQ(whole->get_header_value("Content-Type"), "application/octet-stream");
  EXPECT_EQ(whole->get_header_value("Content-Disposition"), "attachment; filename=\"big.bin\"; filename*=UTF-8''big.bin");

  // A broken download resumes where it stopped.
  auto part = c.Get("/api/files/" + file, {{"Authorization", "Bearer " + token()}, {"Range", "bytes=1000-1999"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->get_header_value("Content-Range"), "bytes 1000-1999/" + std::to_string(data.size()));
  EXPECT_TRUE(part->body == data.substr(1000, 1000));
  auto tail = c.Get("/api/files/" + file, {{"Authorization", "Bearer " + token()}, {"Range", "bytes=399990-"}});
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->status, 206);
  EXPECT_TRUE(tail->body == data.substr(399990));

  auto link = c.Post("/api/links", bearer(), nlohmann::json({{"file", file}}).dump(), "application/json");
  ASSERT_TRUE(link);
  ASSERT_EQ(link->status, 200);
  const std::string url = nlohmann::json::parse(link->body)["url"];
  auto by_link = c.Get(url);
  ASSERT_TRUE(by_link);
  EXPECT_EQ(by_link->status, 200);
  EXPECT_TRUE(by_link->body == data);

  const std::string other = "/api/files/share/" + std::to_string(id + 1) + url.substr(url.find('?'));
  std::string forged = url;
  forged[forged.size() - 1] = forged.back() == '0' ? '1' : '0';
  struct {
    const char* what;
    std::string path;
    int status;
  } refused[] = {
      {"no token, no link", "/api/files/" + file, 401},
      {"the link of another file", other, 403},
      {"a changed signature", forged, 403},
      {"a later end", url.substr(0, url.find("exp=") + 4) + "4000000000" + url.substr(url.find("&sig=")), 403},
  };
  for (const auto& k : refused) {
    auto r = c.Get(k.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status) << k.what;
  }
  auto missing = c.Get("/api/files/share/999999", bearer());
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  auto no_fetch = c.Get("/api/files/fetch/1", bearer());
  ASSERT_TRUE(no_fetch);
  EXPECT_EQ(no_fetch->status, 404);
  auto bad_link = c.Post("/api/links", bearer(), R"({"file":"../default.pr0"})", "application/json");
  ASSERT_TRUE(bad_link);
  EXPECT_EQ(bad_link->status, 400);

  // A link put in the shared file's place is not followed; a file swapped
  // in after the scan is not the one that was shared.
  // (The shared file is kept aside, so its inode cannot be reused.)
  fs::rename(server_ / "share" / "big.bin", root_ / "big.kept");
  fs::create_symlink(server_ / "default.pr0", server_ / "share" / "big.bin");
  auto linked = c.Get("/api/files/" + file, bearer());
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->status, 404);
  fs::remove(server_ / "share" / "big.bin");
  e2e::spill(server_ / "share" / "big.bin", "another file");
  auto swapped = c.Get("/api/files/" + file, bearer());
  ASSERT_TRUE(swapped);
  EXPECT_EQ(swapped->status, 404) << swapped->body;
}

}  // namespace

namespace {

// Changes are pushed: the stream says when the client's state changed; it
// holds a server thread only while its connection lasts, and only a few
// streams are let in at once.
TEST_F(ConsoleE2E, EventsAreStreamedWhileTheConnectionLasts) {
  start_server("");
  // Reads one stream until stop says so (or 10 s pass); what came is kept.
  auto read_stream = [this](std::string& got, const std::function<bool(const std::string&)>& stop) {
    httplib::Client s = client();
    s.set_read_timeout(10, 0);
    auto r = s.Get("/api/events", bearer(), [&](const char* data, size_t len) {
      got.append(data, len);
      return !stop(got);
    });
    return r ? r->status : (got.empty() ? -1 : 200);
  };
  std::string first;
  EXPECT_EQ(read_stream(first, [](const std::string& g) { return has(g, "event: change"); }), 200);
  EXPECT_TRUE(has(first, R"(data: {"status":true,"client":true})")) << first;

  // A search changes the client's state: an event says so at once.
  std::string got;
  std::thread poster([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    httplib::Client c = client();
    (void)c.Post("/api/searches", bearer(), R"({"terms":"big"})", "application/json");
  });
  read_stream(got, [](const std::string& g) {
    // The first event reads everything; the next with the client changed is the search.
    return g.find("\"client\":true", g.find("\"client\":true") + 1) != std::string::npos;
  });
  poster.join();
  EXPECT_TRUE(has(got.substr(got.find("\n\n")), "\"client\":true")) << got;

  // Streams past the limit are refused, and each closed one frees its place.
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    std::atomic<int> open{0};
    std::atomic<bool> release{false};
    std::vector<std::thread> held;
    for (int i = 0; i < 2; i++) {
      held.emplace_back([&] {
        // A stream that just closed may hold its place for a moment more.
        for (int attempt = 0; attempt < 50 && !release.load(); attempt++) {
          std::string g;
          bool counted = false;
          read_stream(g, [&](const std::string& s) {
            if (!counted && has(s, "event: change")) {
              counted = true;
              open++;
            }
            return release.load();
          });
          if (counted) return;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      });
    }
    ASSERT_TRUE(e2e::eventually([&] { return open.load() == 2; }, 10));
    httplib::Client c = client();
    auto refused = c.Get("/api/events", bearer());
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    // A request still finds a thread meanwhile.
    auto status = c.Get("/api/status", bearer());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200);
    release = true;
    for (std::thread& t : held) t.join();
  }
}

}  // namespace

namespace {

// A search the node dropped from its list reads as gone, not as one still
// waiting to run (which would say "open" for ever).
TEST_F(ConsoleE2E, DroppedSearchesAreGone) {
  start_server("");
  httplib::Client c = client();
  std::vector<int> ids;
  for (size_t i = 0; i <= 50; i++) {
    auto r = c.Post("/api/searches", bearer(), R"({"terms":"big","seconds":1})", "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 202);
    ids.push_back(nlohmann::json::parse(r->body)["id"]);
  }
  ASSERT_TRUE(e2e::eventually(
      [&] {
        auto r = c.Get("/api/searches/" + std::to_string(ids.back()), bearer());
        return r && r->status == 200 && nlohmann::json::parse(r->body)["open"] == false;
      },
      10));
  auto first = c.Get("/api/searches/" + std::to_string(ids.front()), bearer());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 404) << first->body;
  auto kept = c.Get("/api/searches/" + std::to_string(ids[1]), bearer());
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 200);
}

}  // namespace
