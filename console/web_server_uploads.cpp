// Files from the browser (POST /api/uploads, then PUT /api/uploads/N
// piece by piece), when the profile names a webuploadpath.
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "console/web_server.h"

using nlohmann::json;

namespace {

constexpr const char* kJson = "application/json";

// A non-empty error picks the {"error"} body; otherwise the upload's progress goes out. Names come
// from the browser, and a byte that is not valid UTF-8 would make dump throw, so the replace
// handler swaps it for U+FFFD.
void answer(httplib::Response& res, const upload_store::result& r) {
  res.status = r.status;
  if (!r.error.empty()) {
    res.set_content(json({{"error", r.error}}).dump(-1, ' ', false, json::error_handler_t::replace), kJson);
    return;
  }
  res.set_content(json({{"id", r.id},
                        {"piece", UPLOAD_PIECE},
                        {"received", r.received},
                        {"complete", r.complete},
                        {"name", r.name}})
                      .dump(-1, ' ', false, json::error_handler_t::replace),
                  kJson);
}

upload_store::result refusal(int status, const char* why) {
  upload_store::result r;
  r.status = status;
  r.error = why;
  return r;
}

}  // namespace

void web_server::enable_uploads(const std::string& dir, uint64_t max_bytes) {
  // A null uploads_ is how the routes know that uploads are off, so this call is what turns them
  // on.
  uploads_ = std::make_unique<upload_store>(dir, max_bytes);
  upload_max_ = max_bytes;
}

void web_server::upload_routes() {
  http_->Get("/api/uploads", [this](const httplib::Request& req, httplib::Response& res) {
    if (!admit(req, res)) return;
    // Answers normally when uploads are off too, with enabled false and max 0, so the page can ask
    // before it tries to send.
    res.set_content(json({{"enabled", uploads_ != nullptr}, {"max", uploads_ ? upload_max_ : 0}, {"piece", UPLOAD_PIECE}})
                        .dump(),
                    kJson);
  });
  http_->Post("/api/uploads", [this](const httplib::Request& req, httplib::Response& res) {
    if (!admit(req, res)) return;
    if (!uploads_) return answer(res, refusal(409, "uploads are off: the profile sets no webuploadpath"));
    // With exceptions off, a malformed body becomes a discarded value, which is_object() refuses
    // below. The contains() tests come before b["name"] and b["size"] because [] on a const object
    // needs the key to exist. A size of -1 or 1.5 is not unsigned and gets the 400.
    const json b = json::parse(req.body, nullptr, false);
    if (!b.is_object() || !b.contains("name") || !b["name"].is_string() || !b.contains("size") ||
        !b["size"].is_number_unsigned())
      return answer(res, refusal(400, "a JSON object with name (text) and size (bytes)"));
    answer(res, uploads_->begin(b["name"].get<std::string>(), b["size"].get<uint64_t>(), std::chrono::steady_clock::now()));
  });
  http_->Put(R"(/api/uploads/(\d{1,9}))", [this](const httplib::Request& req, httplib::Response& res) {
    if (!admit(req, res)) return;
    if (!uploads_) return answer(res, refusal(409, "uploads are off: the profile sets no webuploadpath"));
    const std::string off = req.has_param("offset") ? req.get_param_value("offset") : "";
    // Nineteen digits reach at most 9999999999999999999, below 2^64, so stoull cannot overflow and
    // throw. The digit test matters as well: stoull would accept "-1" and wrap it to a huge
    // offset.
    if (off.empty() || off.size() > 19 || off.find_first_not_of("0123456789") != std::string::npos)
      return answer(res, refusal(400, "offset: the piece's first byte"));
    upload_store::result r = uploads_->piece(uint32_t(std::stoul(req.matches[1])), std::stoull(off), req.body.data(),
                                             req.body.size(), std::chrono::steady_clock::now());
    // The last piece queues a rescan for the main loop, naming the stored file. The push result is
    // ignored, so a full queue does not change the answer: the upload itself is complete.
    if (r.complete) {
      console_action a;
      a.kind = action_kind::rescan_shares;
      a.text = r.name;
      (void)actions_.push(std::move(a));
    }
    answer(res, r);
  });
  http_->Delete(R"(/api/uploads/(\d{1,9}))", [this](const httplib::Request& req, httplib::Response& res) {
    if (!admit(req, res)) return;
    if (!uploads_) return answer(res, refusal(409, "uploads are off: the profile sets no webuploadpath"));
    answer(res, uploads_->cancel(uint32_t(std::stoul(req.matches[1]))));
  });
}
