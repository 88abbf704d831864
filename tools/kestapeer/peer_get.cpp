// get: fetches one file of a node with the download machinery of the files
// layer. The download starts through begin_download, which keeps the
// folder's download limits (waiting while they hold it), and joins the
// node's list of downloads, so the node's transfer step ticks it and its
// dispatcher hands it the file replies, as for any pushed file; this
// command only chooses the target, learns the server's client id, watches
// the download and reports how it ended.
#include <cinttypes>
#include <cstring>
#include <string>
#include <unordered_set>

#include "common/bytes.h"
#include "common/hex.h"
#include "tools/kestapeer/peer_commands.h"
#include "tools/kestapeer/peer_format.h"
#include "tools/kestapeer/peer_progress.h"
#include "crypto/sha1.h"
#include "files/download_start.h"
#include "files/download_state.h"
#include "files/file_reply.h"
#include "files/search_request.h"
#include "files/xfer_recv.h"
#include "msg/payload_view.h"
#include "msg/queuelist.h"
#include "msg/search_reply.h"
#include "platform/file.h"
#include "platform/os_error.h"

namespace {

// Without a node entry this soon, the client id is asked for by browsing "/".
constexpr uint32_t kBrowseFallbackMs = 1500;

// Served names and output paths may use either separator.
std::string base_name(const std::string& path) { return peer_base_name(path, "/\\"); }

std::string dir_name(const std::string& path) {
  size_t p = path.find_last_of('/');
  if (p == std::string::npos) return ".";
  return p == 0 ? "/" : path.substr(0, p);
}

// SHA-1 of a whole file.
bool file_sha1(const std::string& path, uint8_t out[20]) {
  binary_file f;
  if (f.open_read(path) != 0) return false;
  sha1_ctx c;
  sha1_init(c);
  auto buf = std::make_unique<uint8_t[]>(65536);
  for (;;) {
    int64_t n = f.read(buf.get(), 65536);
    if (n < 0) return false;
    if (n == 0) break;
    sha1_update(c, buf.get(), size_t(n));
  }
  sha1_final(c, out);
  return true;
}

// The client id text from --from: 32 hex digits, any case.
bool parse_client_id(const std::string& text, std::string& out) {
  if (text.size() != 32) return false;
  out = text;
  for (char& c : out) {
    if (c >= 'a' && c <= 'f') c = char(c - 'a' + 'A');
    if (hex_digit_value(c) < 0) return false;
  }
  return true;
}

class get_command final : public peer_command {
 public:
  void prepare(peer_session& s) override {
    const peer_options& o = s.opts();
    const std::string& id = o.args[0];
    if (id.empty() || id.size() > 10 || id.find_first_not_of("0123456789") != std::string::npos ||
        std::strtoull(id.c_str(), nullptr, 10) > 0xFFFFFFFFull) {
      s.fail("'" + id + "' is not a file id (the ID column of search or browse)");
      return;
    }
    file_id_ = uint32_t(std::strtoull(id.c_str(), nullptr, 10));
    name_ = base_name(o.args[1]);
    if (name_.empty() || name_ == "." || name_ == "..") {
      s.fail("'" + o.args[1] + "' does not end in a file name");
      return;
    }
    if (!o.from.empty() && !parse_client_id(o.from, client_id_)) {
      s.fail("--from wants a client id of 32 hex digits, not '" + o.from + "'");
      return;
    }
    // The name decides the download's target and its digest, so a
    // different output name is reached by a rename once the file is whole.
    dir_ = ".";
    if (!o.output.empty()) {
      if (is_directory(o.output)) {
        dir_ = o.output;
      } else {
        dir_ = dir_name(o.output);
        if (base_name(o.output) != name_) {
          final_path_ = o.output;
          if (file_exists(final_path_)) {
            s.fail(final_path_ + " exists; nothing was fetched");
            return;
          }
        }
      }
      if (!is_directory(dir_)) {
        s.fail(dir_ + ": no such folder");
        return;
      }
    }
  }

  bool shows_progress() const override { return true; }

  void start(peer_session& s) override { maybe_begin(s); }

  bool observe(peer_session& s, const msg_header& m, queue&) override {
    const payload_view v = payload_bytes(m);
    if (m.type == MSG_SEARCH_REPLY && browse_sent_ && client_id_.empty() && std::memcmp(m.guid, browse_guid_, 16) == 0) {
      auto r = std::make_unique<searchreply>();
      r->parse(s.n().log, v.data, v.len);
      if (r->numitems > 0) client_id_ = hex_string(r->client_id, 16);
    } else if (m.type == MSG_FILE_REPLY && alive(s) && std::memcmp(m.guid, dl_->last_request_guid, 16) == 0) {
      // Count the chunks that arrive in this run, and those of them the
      // state file said were already here.
      if (v.len >= FILESENDREPLY_DATA_OFFSET) {
        uint32_t c = get_le32(v.data);
        if (c != 0xFFFFFFFFu && received_.insert(c).second) {
          if (present_at_start_.test(c)) refetched_++;
        }
      }
    }
    return true;
  }

  void after_dispatch(peer_session& s, const msg_header& m) override {
    if (m.type == MSG_FILE_REPLY) capture(s);
  }

  void tick(peer_session& s) override {
    if (!dl_) {
      maybe_begin(s);
      return;
    }
    s.restart_wait();  // the download keeps its own time-outs
    if (alive(s)) {
      capture(s);
      progress_->update(done_bytes(), size_known_ ? size_ : 0);
      return;
    }
    ended(s);
  }

  void wait_over(peer_session& s) override {
    if (dl_) return;
    if (ticket_ != 0) {
      s.fail("the download of " + name_ + " did not get a slot within " + std::to_string(s.opts().wait_seconds) +
             " s (recv_maxdl, recv_maxdl_host, or too few free descriptors)");
      return;
    }
    s.fail("not found: the server told no client id within " + std::to_string(s.opts().wait_seconds) +
           " s (a server without a public nick needs --from CLIENTID)");
  }

  void interrupted(peer_session&) override { interrupted_ = true; }

  // After an interruption the chunks still in flight have arrived; the
  // state file is written when the node shuts the download down next.
  void before_shutdown(peer_session& s) override {
    if (!interrupted_ || !alive(s)) return;
    capture(s);
    progress_->end();
    s.print("interrupted: " + dl_target_ + ".KESTASTATE keeps " + std::to_string(present_) + " of " +
            std::to_string(chunks_) + " chunks; run the same command again to resume");
  }

 private:
  bool alive(peer_session& s) const {
    if (!dl_) return false;
    for (const auto& d : s.n().downloads)
      if (d.get() == dl_) return true;
    return false;
  }

  uint64_t done_bytes() const {
    uint64_t b = uint64_t(present_) * DOWNLOAD_CHUNK_SIZE;
    return size_known_ && b > size_ ? size_ : b;
  }

  // Copies what the download knows while it still exists.
  void capture(peer_session& s) {
    if (alive(s)) copy_from(*dl_);
  }
  void copy_from(const xfer_recv& d) {
    present_ = d.present;
    chunks_ = d.chunk_count;
    size_known_ = !(d.size_low == 0xFFFFFFFFu && d.size_high == 0xFFFFFFFFu);
    if (size_known_) size_ = (uint64_t(d.size_high) << 32) | d.size_low;
    if (d.header) {
      std::memcpy(sha_, d.header->sha, 20);
      mtime_ = d.header->mtime;
    }
    std::memcpy(recorded_sha_, d.file_sha, 20);
    finished_ = d.finished;
    if (d.result) result_ = *d.result;
    dl_target_ = d.target_path;
  }

  void maybe_begin(peer_session& s) {
    if (client_id_.empty() && !s.report().nodes.empty()) client_id_ = hex_string(s.report().nodes.front().client_id, 16);
    if (client_id_.empty()) {
      if (!browse_sent_ && s.elapsed_ms() >= kBrowseFallbackMs) send_browse(s);
      return;
    }
    node& n = s.n();
    if (ticket_ == 0) {
      download_order o;
      o.kind = download_kind::fetch;
      o.key = client_id_ + ":" + std::to_string(int32_t(file_id_));
      o.path = name_;
      o.dir = dir_;
      const download_ticket t = begin_download(n, o);
      if (t.outcome == download_outcome::refused) {
        s.fail("cannot fetch " + name_ + ": refused (see the log)");
        return;
      }
      ticket_ = t.id;
      if (t.outcome == download_outcome::queued)
        s.print("queued: the download limits of this folder's profile hold it until a slot is free");
    }
    xfer_recv* d = find_download(n, ticket_);
    if (!d) return;  // still waiting for a slot
    if (d->ended()) {
      const std::string r = d->result.value_or("ended");
      if (r == "File already exists")
        s.fail(download_path(d->target_path) + " exists as a finished file; remove it or use -o");
      else
        s.fail("cannot fetch " + name_ + ": " + r);
      return;
    }
    dl_ = d;
    // A download that ends in a tick (its digest done) is gone before the
    // next look at it: take its last state on the way out.
    n.download_ending = [this](const xfer_recv& x) {
      if (&x == dl_) copy_from(x);
    };
    present_at_start_ = dl_->chunks;
    present_before_ = dl_->present;
    dl_target_ = dl_->target_path;
    // With -o another name the file is renamed once whole: name both.
    const std::string into =
        final_path_.empty() ? dl_target_ : final_path_ + " (as " + dl_target_ + " until it is whole)";
    s.print("fetching " + name_ + " (file " + std::to_string(file_id_) + ") from " + client_id_ + " into " + into);
    if (present_before_ > 0)
      s.print("resuming: " + std::to_string(present_before_) + " of " + std::to_string(dl_->chunk_count) +
              " chunks present");
    progress_ = std::make_unique<peer_progress>(n.clock, s.err(), s.err_is_terminal());
    capture(s);
    progress_->update(done_bytes(), size_known_ ? size_ : 0);
  }

  std::string download_path(const std::string& target) const { return target.empty() ? name_ : target; }

  void send_browse(peer_session& s) {
    browse_sent_ = true;
    msg_header h;
    h.payload = searchrequest_make(0, "/");
    if (!h.payload) return;
    h.type = MSG_SEARCH;
    h.length = uint16_t(h.payload->length);
    (void)s.n().links->send(h);
    std::memcpy(browse_guid_, h.guid, 16);
  }

  void ended(peer_session& s) {
    if (finished_) progress_->update(size_, size_);
    progress_->end();
    const std::string rate = peer_format_rate(progress_->average_rate());
    const std::string counts = "fetched " + std::to_string(received_.size()) + " of " + std::to_string(chunks_) +
                               (chunks_ == 1 ? " chunk" : " chunks") + " in this run (" + std::to_string(present_before_) + " were present, " +
                               std::to_string(refetched_) + " of them fetched again), " + rate;
    if (!finished_) {
      std::string why = result_;
      if (why.empty()) {
        std::string line = s.recent_line_with("File Recv: " + dl_target_ + ": ");
        why = line.empty() ? std::string("Timed out") : line.substr(line.rfind(": ") + 2);
      }
      if (why == "File not found")
        s.fail("not found: the server has no file " + std::to_string(file_id_) + " named " + name_);
      else if (why.compare(0, 9, "Timed out") == 0)
        s.fail("time-out: the server stopped answering (" + why + "); run again to resume");
      else
        s.fail(name_ + ": " + why);
      return;
    }
    if (result_ == "SHA mismatch") {
      s.print(counts);
      s.fail("digest mismatch: " + dl_target_ + " differs from the SHA-1 the server announced; kept as " +
             dl_target_ + XFER_RECV_BAD_SUFFIX);
      return;
    }
    if (!result_.empty()) {
      s.fail(name_ + ": " + result_);
      return;
    }
    std::string where = dl_target_;
    std::string sha;
    if (!all_zero(sha_, 20)) {
      sha = "SHA-1 " + hex_string(sha_, 20) + " verified";
    } else if (!all_zero(recorded_sha_, 20) && (size_ >> 32) == 0) {
      // A resumed download asks no longer for chunk 0, so the server sends
      // no digest; the one it announced when the download began is in the
      // state record and is checked here instead.
      uint8_t got[20];
      if (!file_sha1(where, got) || std::memcmp(got, recorded_sha_, 20) != 0) {
        s.print(counts);
        s.fail("digest mismatch: " + where + " differs from the SHA-1 the server announced");
        return;
      }
      sha = "SHA-1 " + hex_string(got, 20) + " verified (as announced when the download began)";
    } else {
      sha = "no SHA-1 from the server, not verified";
    }
    if (!final_path_.empty()) {
      if (int e = rename_file(dl_target_, final_path_); e != 0) {
        s.fail("cannot rename " + dl_target_ + " to " + final_path_ + ": " + os_error_text(e));
        return;
      }
      where = final_path_;
    }
    s.print("saved " + where + ": " + std::to_string(size_) + " bytes, " + sha +
            (mtime_ ? ", modified " + peer_format_utc(mtime_) + " UTC" : std::string()));
    s.print(counts);
    s.finish();
  }

  uint32_t file_id_ = 0;
  std::string name_;         // the server's file name
  std::string dir_;          // where the download writes
  std::string final_path_;   // -o FILE with another name: renamed once whole
  std::string client_id_;    // hex of the node asked
  bool browse_sent_ = false;
  uint8_t browse_guid_[16] = {};

  uint32_t ticket_ = 0;      // the download's, once begun
  xfer_recv* dl_ = nullptr;  // owned by the node's downloads list while alive
  std::unique_ptr<peer_progress> progress_;
  chunk_map present_at_start_;
  uint32_t present_before_ = 0;
  std::unordered_set<uint32_t> received_;
  uint32_t refetched_ = 0;

  // Copied from the download while it exists.
  uint32_t present_ = 0, chunks_ = 0;
  bool size_known_ = false;
  uint64_t size_ = 0;
  uint8_t sha_[20] = {};
  uint32_t mtime_ = 0;
  bool finished_ = false;
  uint8_t recorded_sha_[20] = {};
  std::string result_;
  std::string dl_target_;
  bool interrupted_ = false;
};

}  // namespace

std::unique_ptr<peer_command> make_get_command() { return std::make_unique<get_command>(); }
