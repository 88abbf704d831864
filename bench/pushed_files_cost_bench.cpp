// What pushed files cost a receiving node before any data arrives: the
// memory and state file of downloads whose header announces a huge size,
// the descriptors that many upload requests open, and the memory of held
// upload requests. Drives one node's dispatcher directly (a link without a
// socket carries the requests it sends) and prints the figures.
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "common/bytes.h"
#include "files/download_hooks.h"
#include "files/file_reply.h"
#include "files/files_context.h"
#include "files/xfer_hooks.h"
#include "msg/dispatch.h"
#include "msg/queue.h"
#include "msg/queuelist.h"
#include "net/connection.h"
#include "platform/clock.h"
#include "platform/file.h"

namespace {

long rss_kib() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, "VmRSS:", 6) == 0) kib = std::strtol(line + 6, nullptr, 10);
  std::fclose(f);
  return kib;
}

int open_fds() {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  int n = 0;
  while (readdir(d)) n++;
  closedir(d);
  return n - 3;  // ".", ".." and the listing's own descriptor
}

// Bytes of every state file in dir.
uint64_t state_file_bytes(const std::string& dir) {
  uint64_t n = 0;
  for (auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().string().ends_with(".KESTASTATE")) n += e.file_size();
  return n;
}

struct bench_node {
  explicit bench_node(const std::string& dir) : ctx(clock) {
    ctx.log.close();
    ctx.log.threshold = 0;
    ctx.rng.bytes_needed = 0;
    for (int i = 0; i < 16; i++) ctx.prof.client_id[i] = uint8_t(0xA0 + i);
    std::snprintf(ctx.prof.client_id_text, sizeof ctx.prof.client_id_text, "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF");
    ctx.prof.nick = "srv";
    install_message_handlers(ctx);
    install_upload_handlers(ctx);
    install_download_handlers(ctx);
    ctx.settings->set_string("downloadpath", dir.c_str());
    auto c = std::make_unique<connection>(ctx);
    c->hs_flags = HS_HELLO_RECEIVED | HS_HELLO_SENT | HS_PAD1_SKIPPED | HS_KEYBLOCK_RECEIVED | HS_HANDSHAKE_SENT |
                  HS_STREAM_ENCRYPTED;
    c->state = CONN_OPEN;
    const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    c->cipher_session.set_key(key, 16);
    ctx.links->add_link(std::make_unique<queue>(ctx, QUEUE_LINK_CAPACITY, std::move(c), QUEUE_ROUTETABLE_SIZE));
  }
  ~bench_node() {
    ctx.downloads.clear();
    ctx.held_upload_requests.clear();
  }
  queue& link() { return *ctx.links->link(0); }
  void deliver(uint32_t type, const uint8_t* payload, size_t len, const uint8_t guid[16]) {
    msg_header m;
    m.type = type;
    m.payload = payload_ref::create(int(len));
    std::memcpy(m.payload->data, payload, len);
    m.length = uint16_t(len);
    if (guid) std::memcpy(m.guid, guid, 16);
    dispatch_message(ctx, m, link());
  }
  // An upload request from pushing node `sender` naming this node.
  void push(const std::string& name, uint32_t sender, uint64_t size) {
    uint8_t p[91 + 256] = {};
    put_le32(p, sender);
    put_le32(p + 16, uint32_t(size));
    put_le32(p + 20, uint32_t(size >> 32));
    std::memcpy(p + 24, ctx.prof.client_id_text, 32);
    put_le32(p + 56, 7);
    std::memcpy(p + 60, "pusher", 6);
    std::memcpy(p + 91, name.data(), name.size());
    deliver(MSG_UPLOAD_REQUEST, p, 91 + name.size(), nullptr);
  }
  // The header of a reply to download i's newest request.
  void header(size_t i, uint64_t size) {
    filesendreply r;
    r.chunk = FILESENDREPLY_HEADER;
    r.size_low = uint32_t(size);
    r.size_high = uint32_t(size >> 32);
    r.nchunks = 1;
    payload_ref p = r.make(ctx.log);
    deliver(MSG_FILE_REPLY, p->data, size_t(p->length), ctx.downloads[i]->last_request_guid);
  }
  // Chunk c of download i, full of zeros.
  void chunk(size_t i, int32_t c) {
    uint8_t p[4 + 4096] = {};
    put_le32(p, uint32_t(c));
    deliver(MSG_FILE_REPLY, p, sizeof p, ctx.downloads[i]->last_request_guid);
  }

  manual_clock clock;
  files_context ctx;
};

}  // namespace

int main() {
  const std::string root = std::filesystem::temp_directory_path() / ("pushed_cost." + std::to_string(getpid()));
  std::filesystem::create_directories(root);

  {
    // Six headers announcing 8 TiB each (half of the upload requests give
    // the size, half give none), then one state save.
    const std::string dir = root + "/huge";
    std::filesystem::create_directories(dir);
    bench_node n(dir);
    const long before = rss_kib();
    const uint64_t huge = (uint64_t(1) << 43) - 4096;
    for (int i = 0; i < 6; i++) {
      n.push("huge" + std::to_string(i) + ".bin", uint32_t(i + 1), i % 2 ? ~uint64_t(0) : huge);
      if (n.ctx.downloads.size() > size_t(i)) n.header(size_t(i), huge);
    }
    const long after = rss_kib();
    n.clock.advance_seconds(61);
    downloads_step(n.ctx);
    const uint64_t state_bytes = state_file_bytes(dir);
    std::printf("announced 8 TiB x6: downloads running %zu, memory +%ld KiB, state files %llu bytes\n",
                n.ctx.downloads.size(), after - before, (unsigned long long)state_bytes);
  }
  {
    // Four downloads of 8 GiB that fit the disk, three chunks in each.
    const std::string dir = root + "/large";
    std::filesystem::create_directories(dir);
    bench_node n(dir);
    const long before = rss_kib();
    const uint64_t large = uint64_t(8) << 30;
    for (int i = 0; i < 4; i++) {
      n.push("large" + std::to_string(i) + ".bin", uint32_t(i + 1), large);
      if (n.ctx.downloads.size() <= size_t(i)) continue;
      n.header(size_t(i), large);
      for (int32_t c = 0; c < 3; c++) n.chunk(size_t(i), c);
    }
    const long after = rss_kib();
    n.clock.advance_seconds(61);
    downloads_step(n.ctx);
    const uint64_t state_bytes = state_file_bytes(dir);
    std::printf("announced 8 GiB x4, 3 chunks each: downloads running %zu, memory +%ld KiB, state files %llu bytes\n",
                n.ctx.downloads.size(), after - before, (unsigned long long)state_bytes);
  }
  {
    // 3,000 upload requests with distinct names from seven senders.
    const std::string dir = root + "/many";
    std::filesystem::create_directories(dir);
    bench_node n(dir);
    const int before = open_fds();
    for (int i = 0; i < 3000; i++) n.push("f" + std::to_string(i) + ".bin", uint32_t(i % 7 + 1), 100000);
    std::printf("3000 upload requests: downloads running %zu, descriptors +%d\n", n.ctx.downloads.size(),
                open_fds() - before);
  }
  {
    // 100,000 held upload requests.
    const std::string dir = root + "/held";
    std::filesystem::create_directories(dir);
    bench_node n(dir);
    n.ctx.settings->set_string("accept_uploads", "3");
    const long before = rss_kib();
    for (int i = 0; i < 100000; i++) n.push(std::string(200, 'h') + std::to_string(i), 1, 100000);
    std::printf("100000 held upload requests: held %zu, memory +%ld KiB\n", n.ctx.held_upload_requests.size(),
                rss_kib() - before);
  }
  std::filesystem::remove_all(root);
  return 0;
}
