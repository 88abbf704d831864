// push: offers a local file to a node with an upload request (MSG_UPLOAD_
// REQUEST) and serves the file requests that node sends back. The file is
// entered in the node's full-path table, so the node's own upload
// machinery (handle_file_request, xfer_send) answers the requests; this
// command watches them and ends when the receiver reports completion.
#include <cinttypes>
#include <cstring>
#include <string>

#include "common/hex.h"
#include "tools/kestapeer/peer_commands.h"
#include "tools/kestapeer/peer_format.h"
#include "tools/kestapeer/peer_progress.h"
#include "files/file_request.h"
#include "files/sharedb.h"
#include "files/upload_request.h"
#include "files/xfer_send.h"
#include "msg/payload_view.h"
#include "msg/queuelist.h"
#include "platform/file.h"
#include "platform/paths.h"

namespace {

// A local path: split where this system splits paths.
std::string base_name(const std::string& path) { return peer_base_name(path, PATH_SEPARATORS); }

// Offers one file and follows the requests that come back for it. prepare checks the file and
// registers it, and start sends the offer. For each file request observe notes the mode before the
// node handles it, and after_dispatch acts on that mode once the node has done so. tick reads the
// progress from the node's upload list.
class push_command final : public peer_command {
 public:
  void prepare(peer_session& s) override {
    path_ = s.opts().args[0];
    if (!file_exists(path_)) {
      s.fail(path_ + ": no such file");
      return;
    }
    if (is_directory(path_)) {
      s.fail(path_ + ": a folder; push sends one file");
      return;
    }
    binary_file f;
    if (int e = f.open_read(path_); e != 0) {
      s.fail(path_ + ": cannot be read");
      return;
    }
    // Signed on purpose: a negative result means failure and must be caught before the cast to
    // uint64_t turns it into a huge size.
    int64_t size = f.size();
    if (size < 0) {
      s.fail(path_ + ": cannot tell its size");
      return;
    }
    size_ = uint64_t(size);
    name_ = base_name(path_);
    // The name shares the request with a fixed part, so it may use only what that leaves of
    // UPLOADREQUEST_MAX.
    if (name_.size() > UPLOADREQUEST_MAX - UPLOADREQUEST_FIXED) {
      s.fail(path_ + ": the name is too long to offer");
      return;
    }
    if (s.opts().to.size() > UPLOADREQUEST_TARGET_MAX) {
      s.fail("--to: a nick or client id has at most 32 characters");
      return;
    }
    // Must be in place before start sends the offer, since a request for file_id_ is answered by
    // way of this entry.
    s.n().fullpath_files[file_id_] = path_;
  }

  bool shows_progress() const override { return true; }

  void start(peer_session& s) override {
    node& n = s.n();
    uploadrequest r;
    std::memcpy(r.source_id, n.prof.client_id, 16);
    // The 64-bit size travels as two halves: 5368709120 bytes (5 GiB) give size_high 1 and
    // size_low 1073741824.
    r.size_low = uint32_t(size_);
    r.size_high = uint32_t(size_ >> 32);
    std::snprintf(r.target, sizeof r.target, "%s", s.opts().to.c_str());
    r.file_id = file_id_;
    std::snprintf(r.nick, sizeof r.nick, "%s", n.prof.nick.c_str());
    // Only the file's own name is offered; the local folder stays out of the message.
    r.path = name_;
    msg_header h;
    h.payload = r.make();
    if (!h.payload) {
      s.fail("cannot build the upload request");
      return;
    }
    h.type = MSG_UPLOAD_REQUEST;
    h.length = uint16_t(h.payload->length);
    (void)n.links->send(h);
    s.print("offered " + name_ + " (" + std::to_string(size_) + " bytes) to " + s.opts().to);
    progress_ = std::make_unique<peer_progress>(n.clock, s.err(), s.err_is_terminal());
    // Sets the starting point of average_rate, so the final figure also includes the time the node
    // took to begin asking.
    progress_->update(0, size_);
  }

  // Returns true on every path, leaving the message to the node, whose upload code does the
  // answering. Requests for another node or another file are passed on without a trace here.
  bool observe(peer_session& s, const msg_header& m, queue&) override {
    if (m.type != MSG_FILE_REQUEST) return true;
    const payload_view v = payload_bytes(m);
    filerequest r;
    if (!r.parse(v.data, v.len) || std::memcmp(r.dest_id, s.n().prof.client_id, 16) != 0) return true;
    // An abort counts whatever file id it carries; any other mode must name the offered file.
    if (r.mode != FILEREQ_MODE_ABORT && r.file_id != file_id_) return true;
    // Each request that counts begins the wait anew, so --wait limits the silence between requests
    // and not the length of the transfer.
    s.restart_wait();
    if (!asked_) {
      asked_ = true;
      // A refusal is a request too; only a data request means fetching.
      if (r.mode == FILEREQ_MODE_DATA) s.print("the node is fetching " + name_);
    }
    last_mode_ = r.mode;
    return true;
  }

  void after_dispatch(peer_session& s, const msg_header& m) override {
    if (m.type != MSG_FILE_REQUEST || last_mode_ == FILEREQ_MODE_DATA) return;
    const int mode = last_mode_;
    // Back to the neutral value, so that a later file request which observe ignores does not
    // report this outcome a second time.
    last_mode_ = FILEREQ_MODE_DATA;
    // The chunks sent may add up to less than the file, as when the receiver already held some;
    // this brings the display to the full size before it ends.
    if (mode == FILEREQ_MODE_COMPLETED) progress_->update(size_, size_);
    progress_->end();
    if (mode == FILEREQ_MODE_COMPLETED) {
      s.print("completed: the node has all of " + name_ + " (" + std::to_string(size_) + " bytes, " +
              std::to_string(sent_) + (sent_ == 1 ? " chunk" : " chunks") + " sent, " + peer_format_rate(progress_->average_rate()) + ")");
      s.finish();
    } else if (mode == FILEREQ_MODE_ABORT) {
      s.fail("aborted by the receiving node");
    } else {
      s.fail("refused: the receiving node already has a finished file named " + name_);
    }
  }

  void tick(peer_session& s) override {
    if (!progress_) return;
    for (const auto& u : s.n().uploads) {
      if (u->file_id() != file_id_) continue;
      sent_ = u->sent();
      // Widened before multiplying so that large files do not overflow 32 bits. The last chunk is
      // usually partial: a file of 2.5 chunks counts as 3 once sent, hence the cap at size_.
      uint64_t done = uint64_t(u->sent()) * FILESENDREPLY_CHUNK_SIZE;
      progress_->update(done > size_ ? size_ : done, size_);
    }
  }

  void wait_over(peer_session& s) override {
    if (progress_) progress_->end();
    const std::string secs = std::to_string(s.opts().wait_seconds);
    if (!asked_)
      s.fail("time-out: " + s.opts().to + " asked for nothing within " + secs +
             " s (is the nick or client id right? does it accept uploads (accept_uploads bit 0), or hold them "
             "(bit 1)? its log names a request it refused)");
    else
      s.fail("time-out: " + s.opts().to + " stopped asking for " + name_ + " for " + secs + " s");
  }

 private:
  std::string path_, name_;
  uint64_t size_ = 0;
  const int32_t file_id_ = FILE_ID_FULLPATH_BASE;
  bool asked_ = false;
  // FILEREQ_MODE_DATA doubles as "nothing to report": after_dispatch returns at once when it finds
  // it.
  int last_mode_ = FILEREQ_MODE_DATA;
  uint32_t sent_ = 0;
  std::unique_ptr<peer_progress> progress_;
};

}  // namespace

std::unique_ptr<peer_command> make_push_command() { return std::make_unique<push_command>(); }
