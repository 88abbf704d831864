// Files to the person's own computer: a finished fetch or a file of this
// server's shares, saved, played or shown by the browser. A script sends
// the token header; the page hands the browser a link signed for that one
// file (POST /api/links), since an <audio> element or a download cannot
// send a header. Only finished fetches and files of the live share
// database are served, opened without following a link put in their place,
// and a shared file must still be the one the scan recorded.
#include <httplib.h>

#include <cctype>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "console/auth.h"
#include "console/file_types.h"
#include "console/web_server.h"
#include "platform/file.h"

using nlohmann::json;

namespace {

constexpr const char* kJson = "application/json";
// How long an HTTP thread waits for the main loop to say where a shared
// file is: a few ticks normally; a stalled loop gets a 503, not a hang.
constexpr uint32_t LOOKUP_WAIT_MS = 2000;
constexpr size_t READ_PIECE = 256 * 1024;

void fail(httplib::Response& res, int status, const std::string& why) {
  res.status = status;
  res.set_content(json({{"error", why}}).dump(-1, ' ', false, json::error_handler_t::replace), kJson);
}

std::string base_name(const std::string& path) {
  const size_t p = path.find_last_of('/');
  return p == std::string::npos ? path : path.substr(p + 1);
}

}  // namespace

void web_server::file_routes() {
  // A link the browser can open on its own, for one file, for an hour.
  http_->Post("/api/links", [this](const httplib::Request& req, httplib::Response& res) {
    if (!admit(req, res)) return;
    auto s = snapshot(res);
    if (!s) return;
    const json b = json::parse(req.body, nullptr, false);
    const std::string file = b.is_object() && b.contains("file") && b["file"].is_string() ? b["file"].get<std::string>()
                                                                                          : std::string();
    if (!file_link_target(file)) return fail(res, 400, "file: fetch/ID or share/ID");
    const uint32_t expires = s->status.now + FILE_LINK_SECONDS;
    const std::string url = "/api/files/" + file + "?exp=" + std::to_string(expires) +
                            "&sig=" + file_link_signature(token_, file, expires);
    res.set_content(json({{"url", url}, {"expires", expires}}).dump(), kJson);
  });

  http_->Get(R"(/api/files/((fetch|share)/(\d{1,9}))(/[^?]*)?)", [this](const httplib::Request& req,
                                                                         httplib::Response& res) {
    auto s = snapshot(res);
    if (!s) return;
    const std::string what = req.matches[1];
    const bool signed_link = req.has_param("sig") && req.has_param("exp");
    if (signed_link) {
      const std::string exp = req.get_param_value("exp");
      const bool digits = !exp.empty() && exp.size() <= 10 &&
                          exp.find_first_not_of("0123456789") == std::string::npos;
      const uint64_t expires = digits ? std::stoull(exp) : 0;
      if (expires > 0xFFFFFFFFu ||
          !file_link_valid(token_, what, uint32_t(expires), req.get_param_value("sig"), s->status.now))
        return fail(res, 403, "this link is not good (any more): open the file from the page again");
    } else if (!admit(req, res)) {
      return;
    }

    const uint32_t id = uint32_t(std::stoul(req.matches[3]));
    std::string path;
    uint64_t file_key = 0;
    int32_t mtime = 0;
    bool check_identity = false;
    if (req.matches[2] == "fetch") {
      for (const download_record& d : s->client.downloads)
        if (d.id == id && (d.state == "done" || d.state == "already here") && !d.target_path.empty())
          path = d.target_path;
      if (path.empty()) return fail(res, 404, "no finished fetch with that id");
    } else {
      console_action a;
      a.kind = action_kind::find_shared_file;
      a.file_id = int32_t(id);
      a.lookup = std::make_shared<shared_file_lookup>();
      std::shared_ptr<shared_file_lookup> lookup = a.lookup;
      if (!actions_.push(std::move(a))) return fail(res, 503, "too many requests waiting");
      const shared_file_lookup::answer ans = lookup->wait(LOOKUP_WAIT_MS);
      if (!ans.found) return fail(res, 404, "no shared file with that id");
      path = ans.path;
      file_key = ans.file_key;
      mtime = ans.mtime;
      check_identity = true;
    }

    auto file = std::make_shared<binary_file>();
    if (file->open_read(path, true) != 0) return fail(res, 404, "the file is not on disk (any more)");
    file_identity fid;
    if (!file->identity(fid) || !fid.regular) return fail(res, 404, "not a regular file");
    if (check_identity && (file_key != 0 ? fid.key != file_key : int32_t(fid.mtime) != mtime))
      return fail(res, 404, "the file changed since the share was scanned");
    const int64_t size = file->size();
    if (size < 0) return fail(res, 500, "the file's size cannot be read");

    const std::string name = base_name(path);
    const file_type type = file_type_of(name);
    const bool view = req.has_param("view") && type.viewable;
    res.set_header("Content-Disposition", content_disposition(name, !view));
    res.set_header("Accept-Ranges", "bytes");
    // Whatever a shared file holds, it runs nothing in this page's origin.
    res.set_header("Content-Security-Policy", "sandbox; default-src 'none'");
    auto buffer = std::make_shared<std::vector<char>>();
    res.set_content_provider(size_t(size), type.mime,
                             [this, file, buffer](size_t offset, size_t length, httplib::DataSink& sink) {
                               // A long save never holds up the server's stop.
                               if (!http_->is_running()) return false;
                               if (buffer->empty()) buffer->resize(READ_PIECE);
                               const size_t want = length < buffer->size() ? length : buffer->size();
                               if (file->seek(int64_t(offset)) < 0) return false;
                               const int64_t got = file->read(buffer->data(), want);
                               if (got <= 0) return false;
                               return sink.write(buffer->data(), size_t(got));
                             });
  });
}
