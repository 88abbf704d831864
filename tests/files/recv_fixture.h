// A single receiving node for download tests: a files context with the
// download hooks, a download directory in a fresh temporary folder, and one
// link without a socket, so the file requests a download sends stay in its
// queue to be read back, while replies are handed in as if they came back
// along that link. Time moves only through the manual clock.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/hex.h"
#include "crypto/sha1.h"
#include "files/download_hooks.h"
#include "files/file_reply.h"
#include "files/file_request.h"
#include "files/files_context.h"
#include "files/upload_request.h"
#include "files/xfer_recv.h"
#include "msg/dispatch.h"
#include "msg/queue.h"
#include "msg/queuelist.h"
#include "net/connection.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "tests/files/xfer_test_util.h"
#include "tests/msg/msg_test_util.h"
#include "tests/platform/temp_dir.h"

namespace recvtest {

// The pushing node's client id (hex) and file id 7, as the hook builds it.
inline constexpr const char* kPeerHex = "00112233445566778899AABBCCDDEEFF";
inline const std::string kKey = std::string(kPeerHex) + ":7";

inline bool exists(const std::string& path) { return stat_path(path).exists; }

class recv_node {
 public:
  recv_node() : node(clock, 33, 2, "srv") {
    install_download_handlers(ctx());
    hex_encode(ctx().prof.client_id, 16, ctx().prof.client_id_text);
    dl = tmp.file("dl");
    EXPECT_EQ(make_directory(dl), 0);
    ctx().settings->set_string("downloadpath", dl.c_str());
    (void)add_link();
  }
  ~recv_node() { ctx().downloads.clear(); }

  files_context& ctx() { return *node.ctx; }
  queue& link(int i = 0) { return *ctx().links->link(i); }
  // One more link without a socket; returns its index.
  int add_link() {
    auto c = std::make_unique<connection>(ctx());
    const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    msgtest::make_established(*c, key);
    c->remote_port = uint16_t(1337 + ctx().links->link_count());
    ctx().links->add_link(std::make_unique<queue>(ctx(), QUEUE_LINK_CAPACITY, std::move(c), QUEUE_ROUTETABLE_SIZE));
    return ctx().links->link_count() - 1;
  }

  // Starts a download as an accepted upload request would: from the node
  // that key names, announcing size (none by default).
  xfer_recv* start(const std::string& name, const std::string& key = kKey,
                   uint64_t size = ~uint64_t(0), const char* nick = "pusher") {
    uploadrequest req;
    std::snprintf(req.nick, sizeof req.nick, "%s", nick);
    req.size_low = uint32_t(size);
    req.size_high = uint32_t(size >> 32);
    if (key.size() >= 32) (void)hex_decode_id(key.substr(0, 32).c_str(), req.source_id);
    const size_t before = ctx().downloads.size();
    start_download(ctx(), req, name, key, link().serial());
    return ctx().downloads.size() > before ? ctx().downloads.back().get() : nullptr;
  }
  // The download replies go to: `to` when set, else the newest one.
  xfer_recv& current() { return to ? *to : *ctx().downloads.back(); }
  xfer_recv* to = nullptr;

  // File requests sent since the last call, decoded, in sending order.
  std::vector<filerequest> take_requests() {
    std::vector<filerequest> out;
    for (int i = read_; i < link().count(); i++) {
      const msg_header& m = link().entry(i);
      if (m.type != MSG_FILE_REQUEST) continue;
      filerequest r;
      EXPECT_TRUE(r.parse(m.payload->data, m.length));
      out.push_back(r);
    }
    read_ = link().count();
    return out;
  }

  // Hands a reply to the hook as a message with the given GUID (the newest
  // request of the current download when null).
  void deliver(const filesendreply& r, const uint8_t* guid = nullptr) {
    msg_header m;
    m.type = MSG_FILE_REPLY;
    m.payload = r.make(ctx().log);
    ASSERT_TRUE(m.payload);
    m.length = uint16_t(m.payload->length);
    std::memcpy(m.guid, guid ? guid : current().last_request_guid, 16);
    dispatch_message(ctx(), m, link());
  }
  void header(uint64_t size, const std::string& sha_of, uint32_t nchunks, uint32_t mtime = 0,
              const char* nick = "pusher") {
    auto r = std::make_unique<filesendreply>();
    r->chunk = FILESENDREPLY_HEADER;
    r->size_low = uint32_t(size);
    r->size_high = uint32_t(size >> 32);
    r->nchunks = nchunks;
    r->mtime = mtime;
    if (!sha_of.empty()) sha1(sha_of.data(), sha_of.size(), r->sha);
    r->set_nick(nick);
    deliver(*r);
  }
  void header_for(const std::string& data, uint32_t nchunks, uint32_t mtime = 0) {
    header(data.size(), data, nchunks, mtime);
  }
  void chunk(uint32_t c, const std::string& bytes) {
    auto r = std::make_unique<filesendreply>();
    r->chunk = int32_t(c);
    EXPECT_TRUE(r->set_data(ctx().log, reinterpret_cast<const uint8_t*>(bytes.data()), int(bytes.size())));
    deliver(*r);
  }
  // Chunk c of data, full length.
  void chunk_of(const std::string& data, uint32_t c) { chunk(c, data.substr(size_t(c) * 4096, 4096)); }
  // An error reply: `code` zero bytes (0 too, which make() cannot build).
  void error(int code) {
    msg_header m;
    m.type = MSG_FILE_REPLY;
    m.payload = payload_ref::create(code);
    m.length = uint16_t(code);
    std::memcpy(m.guid, current().last_request_guid, 16);
    dispatch_message(ctx(), m, link());
  }

  // Ticks every download (one transfer step's downloads half).
  void step() { downloads_step(ctx()); }
  int lines(const std::string& text, int level = 0) const { return node.count_lines(text, level); }
  std::string path(const std::string& rel) const { return dl + "/" + rel; }

  manual_clock clock;  // before the node, which keeps a reference to it
  temp_dir tmp;        // outlives the node, whose downloads clean up inside it
  xfertest::files_node node;
  std::string dl;

 private:
  int read_ = 0;
};

inline std::vector<uint32_t> chunks_of(const filerequest& r) {
  return std::vector<uint32_t>(r.chunks(), r.chunks() + r.chunk_count());
}
inline std::vector<uint32_t> range(uint32_t first, uint32_t end) {
  std::vector<uint32_t> v;
  for (uint32_t i = first; i < end; i++) v.push_back(i);
  return v;
}
inline std::string read_file(const std::string& path) {
  std::string s;
  EXPECT_EQ(read_whole_file(path, s), 0) << path;
  return s;
}

}  // namespace recvtest
