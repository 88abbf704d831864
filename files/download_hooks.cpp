#include "files/download_hooks.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/hex.h"
#include "common/log.h"
#include "files/download_target.h"
#include "files/files_context.h"
#include "files/upload_request.h"
#include "files/xfer_recv.h"
#include "msg/payload_view.h"
#include "net/admission.h"
#include "platform/resources.h"

namespace {

// ASCII case folding only: ids are hex and nicks are compared as bytes.
bool equal_ignoring_case(const char* a, const char* b) {
  auto fold = [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; };
  for (; *a && *b; a++, b++)
    if (fold(*a) != fold(*b)) return false;
  return *a == *b;
}

bool names_me(const files_context& ctx, const char* target) {
  if (equal_ignoring_case(target, ctx.prof.client_id_text)) return true;
  return !ctx.prof.nick.empty() && equal_ignoring_case(target, ctx.prof.nick.c_str());
}

void on_upload_request(files_context& ctx, const msg_header& m) {
  const payload_view v = payload_bytes(m);
  auto req = std::make_unique<uploadrequest>(uploadrequest::parse(ctx.log, v.data, v.len));
  if (!req->path || !names_me(ctx, req->target)) return;

  const int32_t accept = ctx.setting_int("accept_uploads", 1);
  std::string name = *req->path;
  const bool unsafe = upload_name_unsafe(name);
  if (!(accept & ACCEPT_UPLOADS_KEEP_DIRS) || unsafe) {
    const size_t sep = name.find_last_of("/\\");
    if (unsafe && sep == std::string::npos) {
      ctx.log.write(LOG_WARNING, "got upload request that was invalid");
      return;
    }
    if (sep != std::string::npos) name.erase(0, sep + 1);
  }
  // Also refuses what the rules above let through but no file can be
  // called: an empty last step ("a/" kept with its directories), "." or
  // ".." as a step ("x/.." shortened to "..").
  if (name.empty() || !download_name_safe(name)) {
    ctx.log.write(LOG_WARNING, "got upload request that was invalid");
    return;
  }
  if (accept & ACCEPT_UPLOADS_HOLD) {
    // Nothing reads held requests; a bound keeps a flood from filling memory.
    if (ctx.held_upload_requests.size() >= size_t(UPLOADS_HELD_MAX)) {
      if (!ctx.held_full_logged)
        ctx.log.write(LOG_WARNING, "got upload request to hold, but %d are held already; dropping it and later ones",
                      int(UPLOADS_HELD_MAX));
      ctx.held_full_logged = true;
      return;
    }
    req->path = name;
    ctx.held_upload_requests.push_back(std::move(req));
    return;
  }
  char id[33];
  hex_encode(req->source_id, sizeof req->source_id, id);
  start_download(ctx, *req, name, std::string(id) + ":" + std::to_string(req->file_id));
}

void on_file_reply(files_context& ctx, const msg_header& m) {
  for (auto& d : ctx.downloads) {
    if (d->ended() || std::memcmp(d->last_request_guid, m.guid, sizeof m.guid) != 0) continue;
    auto r = std::make_unique<filesendreply>();
    const payload_view v = payload_bytes(m);
    const filesendreply_form form = r->parse(ctx.log, v.data, v.len);
    if (form != FILESENDREPLY_FORM_BAD) d->on_reply(std::move(r), form);
    return;
  }
}

// Whether one more download may start: the limits on running downloads in
// all and per sender, and the descriptors kept for links. Logs a refusal.
bool download_slot_free(files_context& ctx, const uploadrequest& req, const std::string& path) {
  const int32_t max_all = ctx.setting_int("recv_maxdl", 4);
  const int32_t max_host = ctx.setting_int("recv_maxdl_host", 1);
  int32_t all = 0, same = 0;
  for (const auto& d : ctx.downloads) {
    if (d->ended()) continue;
    all++;
    if (std::memcmp(d->request.dest_id, req.source_id, sizeof req.source_id) == 0) same++;
  }
  if (max_all > 0 && all >= max_all) {
    ctx.log.write(LOG_WARNING, "File Recv: %s from %s: refused, %d downloads running (recv_maxdl)", path.c_str(),
                  req.nick, int(all));
    return false;
  }
  if (max_host > 0 && same >= max_host) {
    ctx.log.write(LOG_WARNING, "File Recv: %s from %s: refused, %d downloads from that node running (recv_maxdl_host)",
                  path.c_str(), req.nick, int(same));
    return false;
  }
  int32_t limit = 0, in_use = 0;
  if (descriptor_usage(limit, in_use) != 0) return true;  // nothing to go by
  const int64_t links = std::max<int32_t>(ctx.setting_int("limit_in_cons", 64), 0);
  // A download holds its target open, and its state file for a moment.
  const int64_t reserve = links + int64_t(PENDING_LINKS_MAX) + DOWNLOAD_FD_SPARE + 2;
  if (int64_t(limit) - in_use >= reserve) return true;
  ctx.log.write(LOG_ERROR, "File Recv: %s from %s: refused, %d of %d descriptors in use, the rest is kept for links",
                path.c_str(), req.nick, int(in_use), int(limit));
  return false;
}

}  // namespace

bool upload_name_unsafe(const std::string& name) {
  if (name.compare(0, 2, "..") == 0) return true;
  if (!name.empty() && (name[0] == '/' || name[0] == '\\')) return true;
  return name.find(':') != std::string::npos || name.find("../") != std::string::npos ||
         name.find("..\\") != std::string::npos;
}

void start_download(files_context& ctx, const uploadrequest& req, const std::string& path, const std::string& key) {
  const std::string size = req.has_size() ? format_size(req.size_high, req.size_low) : std::string("?");
  ctx.log.write(LOG_INFORM, "Receiving file: %s(%s) from %s", path.c_str(), size.c_str(), req.nick);
  const std::string dir = ctx.setting_str("downloadpath", "");
  if (dir.empty()) return;
  if (!download_slot_free(ctx, req, path)) return;
  std::unique_ptr<xfer_recv> d = xfer_recv::create(ctx, key, path, dir, &req);
  // The sender is told in its file request; the operator reads it here.
  if (d->ended())
    ctx.log.write(LOG_WARNING, "Refused pushed file %s from %s: %s", path.c_str(), log_safe_text(req.nick).c_str(),
                  d->result.value_or("ended").c_str());
  ctx.downloads.push_back(std::move(d));
}

void install_download_handlers(files_context& ctx) {
  // The hooks keep the files context they belong to; contexts never move.
  ctx.msg.upload_request = [&ctx](msg_context&, const msg_header& m, queue&) { on_upload_request(ctx, m); };
  ctx.msg.file_reply = [&ctx](msg_context&, const msg_header& m, queue&) { on_file_reply(ctx, m); };
}

void downloads_step(files_context& ctx) {
  auto& list = ctx.downloads;
  for (size_t i = 0; i < list.size();) {
    if (list[i]->tick()) {
      if (ctx.download_ending) ctx.download_ending(*list[i]);
      list.erase(list.begin() + std::ptrdiff_t(i));  // destroys it; keeps the order of the rest
    } else {
      i++;
    }
  }
}
