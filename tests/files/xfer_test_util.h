// Helpers for transfer tests: share-layer node contexts (files_context)
// with seeded generators, RSA keys and captured log lines, linked pairwise
// over real loopback TCP in one process and driven from one thread with a
// manual clock, the way the main tick drives them (transfer step, then a
// run of the link list).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "files/file_reply.h"
#include "files/file_request.h"
#include "files/files_context.h"
#include "msg/header.h"
#include "platform/clock.h"

namespace xfertest {

struct log_line {
  int level;
  std::string text;  // after the time stamp
};

// One file reply as the requesting node received it.
struct got_reply {
  uint8_t guid[16];
  filesendreply_form form;
  int error;
  int32_t chunk;
  uint32_t size_low, size_high, ctime, mtime, nchunks, ip;
  uint16_t port;
  uint8_t sha[20];
  std::string nick;
  std::string data;
  size_t payload_len;
};

// A files_context for tests: generator seeded from `seed`, log silenced on
// its stream but captured (threshold 9), RSA key `key_index` (1024 bits,
// made once per test program), the client id 16 bytes of `seed`, the
// dispatcher, link handlers and upload handlers installed. Every file
// reply the node receives is recorded in `replies` (and then given to
// on_reply when set).
class files_node {
 public:
  files_node(clock_source& clock, uint32_t seed, int key_index, const char* nick);
  ~files_node();
  files_node(const files_node&) = delete;
  files_node& operator=(const files_node&) = delete;

  int count_lines(const std::string& text, int level = 0) const;
  // Replies whose GUID is guid.
  std::vector<const got_reply*> replies_to(const uint8_t guid[16]) const;
  void set(const char* name, const char* value) { ctx->settings->set_string(name, value); }

  std::unique_ptr<files_context> ctx;
  std::vector<log_line> lines;
  std::vector<got_reply> replies;
  std::function<void(files_context&, const msg_header&)> on_reply;
};

// Two nodes, A (serving) and B (requesting), linked over loopback: B dials
// A's listener and the link ran its handshake and admission. Both trust
// each other's key.
class pair {
 public:
  pair();
  ~pair();
  // False when the link did not come up.
  [[nodiscard]] bool linked() const { return linked_; }

  // One main-tick pass on both nodes: A's uploads step, B's downloads
  // step, then each link list's run; the clock moves 1 ms.
  void pass(int n = 1);
  // Passes until neither node has anything queued or unsent for a few
  // passes in a row (at most max_passes).
  void settle(int max_passes = 20000);

  // A data request from B to A for file_id, named `name`, for the chunks.
  filerequest data_request(int32_t file_id, const std::string& name, const std::vector<uint32_t>& chunks) const;
  // B broadcasts req (type 0x48); returns the GUID it went out with.
  std::vector<uint8_t> send(const filerequest& req);
  // A request that follows the request with GUID prev (same transfer).
  filerequest follow(const filerequest& req, const std::vector<uint8_t>& prev) const;

  manual_clock clock;  // before the nodes, which keep a reference to it
  files_node a;
  files_node b;

 private:
  bool quiet() const;
  bool linked_ = false;
};

// Shares the files under root in A's live database (scan of every file).
void share_directory(files_context& ctx, const std::string& root);
// Id of the shared file called name in the live database, -1 if absent.
int32_t shared_id(const files_context& ctx, const std::string& name);

// SHA-1 of a byte string.
std::vector<uint8_t> sha1_of(const std::string& s);
// A deterministic byte string of len bytes.
std::string pattern(size_t len, uint32_t seed);

}  // namespace xfertest
