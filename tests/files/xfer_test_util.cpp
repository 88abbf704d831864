/*
 * Builds two in-process nodes, links them over loopback and lets a test drive file transfers one
 * step at a time. The pair constructor exchanges trusted keys, has B dial A and runs admission
 * until both ends count one link. A test then shares a directory, builds a request, sends it from
 * B and calls pass or settle, since nothing moves between the nodes otherwise. Replies reaching a
 * node are parsed by its file_reply hook and kept in its replies list, next to the captured log
 * lines.
 */
#include "tests/files/xfer_test_util.h"

#include <cstdio>
#include <cstring>
#include <random>

#include "crypto/keystore.h"
#include "crypto/sha1.h"
#include "files/download_hooks.h"
#include "files/xfer_hooks.h"
#include "msg/dispatch.h"
#include "msg/payload_view.h"
#include "msg/queue.h"
#include "msg/queuelist.h"
#include "net/admission.h"
#include "net/connection.h"
#include "net/listen.h"
#include "tests/files/sharedb_test_util.h"
#include "tests/msg/node_fixture.h"

namespace xfertest {

namespace {

// Cuts at the first "> " only, so "<x> a> b" gives "a> b"; a line without that mark is kept whole.
std::string strip_stamp(const std::string& line) {
  const size_t p = line.find("> ");
  return p == std::string::npos ? line : line.substr(p + 2);
}

void trust(files_context& ctx, const rsa_private_key& k, const char* name) {
  auto e = std::make_unique<public_key_entry>();
  e->key = msgtest::public_part(k);
  key_hash(e->key, e->key_hash);
  std::snprintf(e->name, sizeof e->name, "%s", name);
  ctx.trusted_keys.push_back(std::move(e));
}

}  // namespace

files_node::files_node(clock_source& clock, uint32_t seed, int key_index, const char* nick)
    : ctx(std::make_unique<files_context>(clock)) {
  ctx->log.close();
  ctx->log.threshold = 9;
  // The sink captures this, as the reply hook below does, so a node has to stay at one address for
  // its whole life.
  ctx->log.sink = [this](int level, const std::string& line) { lines.push_back({level, strip_stamp(line)}); };
  ctx->rng.bytes_needed = 0;
  std::mt19937 gen(seed);
  for (auto& b : ctx->rng.state) b = uint8_t(gen());
  ctx->own_private_key = msgtest::cached_key(1024, key_index);
  private_key_hash(ctx->own_private_key, ctx->own_key_hash);
  // The byte cast wraps: seed 11 gives ids 85 to 100 and seed 22 gives 170 to 185, so the two
  // nodes of a pair differ in every byte.
  for (int i = 0; i < 16; i++) ctx->prof.client_id[i] = uint8_t(seed * 31 + i);
  ctx->prof.nick = nick;
  install_message_handlers(*ctx);
  install_upload_handlers(*ctx);
  ctx->msg.file_reply = [this](msg_context& c, const msg_header& m, queue&) {
    auto r = std::make_unique<filesendreply>();
    const payload_view v = payload_bytes(m);
    got_reply g{};
    std::memcpy(g.guid, m.guid, 16);
    g.form = r->parse(c.log, v.data, v.len);
    g.error = r->error;
    g.chunk = r->chunk;
    g.size_low = r->size_low;
    g.size_high = r->size_high;
    g.ctime = r->ctime;
    g.mtime = r->mtime;
    g.nchunks = r->nchunks;
    g.ip = r->ip;
    g.port = r->port;
    std::memcpy(g.sha, r->sha, 20);
    g.nick = r->nick;
    // Copied, because the parsed reply is freed when this hook returns.
    g.data.assign(reinterpret_cast<const char*>(r->data), size_t(r->data_len));
    g.payload_len = v.len;
    replies.push_back(std::move(g));
    // Runs after the push, so the callback finds this reply at replies.back().
    if (on_reply) on_reply(static_cast<files_context&>(c), m);
  };
}

// ctx is declared before lines, so the default member order would destroy lines while the log sink
// could still write to it.
files_node::~files_node() {
  // Links and uploads log into `lines`; they go first.
  ctx.reset();
}

// Counts exact matches of the stamp-free text; level 0 accepts any level.
int files_node::count_lines(const std::string& text, int level) const {
  int n = 0;
  for (const auto& l : lines)
    if (l.text == text && (level == 0 || l.level == level)) n++;
  return n;
}

// The pointers go stale once replies grows or is cleared, so fetch them again after each pass.
std::vector<const got_reply*> files_node::replies_to(const uint8_t guid[16]) const {
  std::vector<const got_reply*> out;
  for (const auto& r : replies)
    if (std::memcmp(r.guid, guid, 16) == 0) out.push_back(&r);
  return out;
}

pair::pair() : a(clock, 11, 0, "server"), b(clock, 22, 1, "client") {
  trust(*a.ctx, b.ctx->own_private_key, "client");
  trust(*b.ctx, a.ctx->own_private_key, "server");
  files_context& A = *a.ctx;
  files_context& B = *b.ctx;
  // Port 0 lets the system pick a free port, which bound_port then reports for B to dial.
  A.listener = std::make_unique<C_Listen>(A, 0);
  if (!A.listener->listening()) return;
  A.listen_port = A.listener->bound_port();
  auto c = std::make_unique<connection>(B);
  c->open_outgoing("127.0.0.1", A.listen_port, nullptr);
  (void)c->send_bytes(LINK_CHECK_VALUE, int(LINK_CHECK_LEN));
  B.pending_links.push_back(std::move(c));
  // Both ends are stepped in turn because one thread plays both sides of the handshake; neither
  // may block waiting for the other.
  for (int i = 0; i < 5000 && !linked_; i++) {
    admission_step(A);
    admission_step(B);
    linked_ = A.links->link_count() == 1 && B.links->link_count() == 1;
    clock.advance_ms(1);
  }
  // The link settings and announcements of the new link.
  if (linked_) settle();
  // Tests start with no replies from link setup; captured log lines are kept.
  a.replies.clear();
  b.replies.clear();
}

pair::~pair() = default;

void pair::pass(int n) {
  for (int i = 0; i < n; i++) {
    uploads_step(*a.ctx);
    downloads_step(*b.ctx);
    a.ctx->links->run(a.ctx->prof.route);
    b.ctx->links->run(b.ctx->prof.route);
    clock.advance_ms(1);
  }
}

// Looks at queued messages, partly sent or received ones, connection buffers and A's unfinished
// uploads. An upload with a nonzero status no longer counts as work.
bool pair::quiet() const {
  for (const files_node* n : {&a, &b}) {
    const queuelist& l = *n->ctx->links;
    for (int i = 0; i < l.link_count(); i++) {
      const queue& q = *l.link(i);
      if (q.count() || q.send_pos() >= 0 || q.rx_pos() >= 0 || q.conn()->tx_pending || q.conn()->rx_unread)
        return false;
    }
  }
  for (const auto& up : a.ctx->uploads)
    if (!up->status() && (up->header_pending() || up->list_pos() < up->list_len())) return false;
  return true;
}

// One quiet pass isn't enough, as bytes may still be inside the system's sockets where quiet can't
// see them. Any busy pass restarts the count: quiet, quiet, busy needs three more. Reaching
// max_passes is not reported.
void pair::settle(int max_passes) {
  int quiet_passes = 0;
  for (int p = 0; p < max_passes && quiet_passes < 3; p++) {
    pass(1);
    quiet_passes = quiet() ? quiet_passes + 1 : 0;
  }
}

filerequest pair::data_request(int32_t file_id, const std::string& name, const std::vector<uint32_t>& chunks) const {
  filerequest r;
  r.mode = FILEREQ_MODE_DATA;
  std::memcpy(r.dest_id, a.ctx->prof.client_id, 16);
  r.file_id = file_id;
  sha1(name.data(), name.size(), r.name_sha);
  r.set_nick("client");
  for (uint32_t c : chunks) r.add_chunk(c);
  return r;
}

std::vector<uint8_t> pair::send(const filerequest& req) {
  msg_header m;
  m.type = MSG_FILE_REQUEST;
  m.payload = req.make();
  m.length = uint16_t(m.payload->length);
  (void)b.ctx->links->send(m);
  // Read after the send, which fills in the guid that replies_to and follow need.
  return std::vector<uint8_t>(m.guid, m.guid + 16);
}

// Only xfer_id changes; prev must hold at least 16 bytes, as the result of send does.
filerequest pair::follow(const filerequest& req, const std::vector<uint8_t>& prev) const {
  filerequest r = req;
  std::memcpy(r.xfer_id, prev.data(), 16);
  return r;
}

// The scan runs before the database is handed to ctx, replacing any earlier one.
void share_directory(files_context& ctx, const std::string& root) {
  auto db = std::make_unique<C_ShareDB>();
  db->set_extlist("*");
  db->start_scan(root.c_str());
  (void)sharedb_test::scan_all(*db);
  ctx.live_db = std::move(db);
}

// Returns the id stored in the first matching entry, not its index.
int32_t shared_id(const files_context& ctx, const std::string& name) {
  const C_ShareDB* db = ctx.live_db.get();
  if (!db) return -1;
  for (int32_t i = 0; i < db->file_count(); i++)
    if (name == db->file(i).name) return db->file(i).id;
  return -1;
}

std::vector<uint8_t> sha1_of(const std::string& s) {
  std::vector<uint8_t> d(20);
  sha1(s.data(), s.size(), d.data());
  return d;
}

// The standard fixes mt19937's output, so contents match on every platform, and a shorter string
// is a prefix of a longer one with the same seed. Zero bytes can occur, so use size().
std::string pattern(size_t len, uint32_t seed) {
  std::string s(len, '\0');
  std::mt19937 gen(seed);
  for (auto& c : s) c = char(gen());
  return s;
}

}  // namespace xfertest
