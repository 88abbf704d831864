#include "files/download_hooks.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/hex.h"
#include "common/log.h"
#include "files/download_start.h"
#include "files/download_target.h"
#include "files/files_context.h"
#include "files/upload_request.h"
#include "files/xfer_recv.h"
#include "msg/payload_view.h"
#include "msg/queue.h"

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

void on_upload_request(files_context& ctx, const msg_header& m, const queue& arriving) {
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
  start_download(ctx, *req, name, std::string(id) + ":" + std::to_string(req->file_id), arriving.serial());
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

}  // namespace

bool upload_name_unsafe(const std::string& name) {
  if (name.compare(0, 2, "..") == 0) return true;
  if (!name.empty() && (name[0] == '/' || name[0] == '\\')) return true;
  return name.find(':') != std::string::npos || name.find("../") != std::string::npos ||
         name.find("..\\") != std::string::npos;
}

void start_download(files_context& ctx, const uploadrequest& req, const std::string& path, const std::string& key,
                    uint64_t link) {
  const std::string size = req.has_size() ? format_size(req.size_high, req.size_low) : std::string("?");
  ctx.log.write(LOG_INFORM, "Receiving file: %s(%s) from %s", path.c_str(), size.c_str(), req.nick);
  download_order o;
  o.kind = download_kind::pushed;
  o.key = key;
  o.path = path;
  o.dir = ctx.setting_str("downloadpath", "");
  if (o.dir.empty()) return;
  o.offer = &req;
  o.link = link;
  const download_ticket t = begin_download(ctx, o);
  const xfer_recv* d = find_download(ctx, t.id);
  // The sender is told in its file request; the operator reads it here.
  if (d && d->ended())
    ctx.log.write(LOG_WARNING, "Refused pushed file %s from %s: %s", path.c_str(), log_safe_text(req.nick).c_str(),
                  d->result.value_or("ended").c_str());
}

void install_download_handlers(files_context& ctx) {
  // The hooks keep the files context they belong to; contexts never move.
  ctx.msg.upload_request = [&ctx](msg_context&, const msg_header& m, queue& q) { on_upload_request(ctx, m, q); };
  ctx.msg.file_reply = [&ctx](msg_context&, const msg_header& m, queue&) { on_file_reply(ctx, m); };
}

void downloads_step(files_context& ctx) {
  auto& list = ctx.downloads;
  for (size_t i = 0; i < list.size();) {
    if (list[i]->tick()) {
      if (ctx.download_ending) ctx.download_ending(*list[i]);
      list.erase(list.begin() + std::ptrdiff_t(i));  // destroys it; keeps the order of the rest
      ctx.download_slot_freed = true;
    } else {
      i++;
    }
  }
  start_waiting_downloads(ctx);
}
