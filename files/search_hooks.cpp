#include "files/search_hooks.h"

#include <cstring>
#include <memory>

#include "files/files_context.h"
#include "files/search.h"
#include "files/search_request.h"
#include "files/sharedb_manage.h"
#include "msg/payload_view.h"
#include "msg/search_reply.h"

namespace {

enum : int32_t {
  DOWNLOAD_NAME_SEARCH = 0x02,  // downloadflags: answer keyword searches
  DOWNLOAD_BROWSE = 0x04,       // downloadflags: answer queries that begin with '/'
};

void on_search(files_context& ctx, const msg_header& m) {
  const C_ShareDB* db = live(ctx);
  if (!db || db->file_count() == 0) return;
  searchrequest req;
  const payload_view v = payload_bytes(m);
  (void)searchrequest_decode(v.data, v.len, req);  // a bad request reads as the empty query
  const int32_t flags = ctx.prof.downloadflags;
  if (req.query[0] == '/') {
    if (!(flags & DOWNLOAD_BROWSE)) return;
  } else if (req.query[0] == 0 || !(flags & DOWNLOAD_NAME_SEARCH)) {
    return;
  }
  auto reply = std::make_unique<searchreply>();
  reply->speed = uint32_t(ctx.prof.conspeed);
  std::memcpy(reply->client_id, ctx.prof.client_id, sizeof reply->client_id);
  handle_search(ctx, *db, req.query, *reply, m);
  // A search or browse walks the share's table: charge it to the link.
  ctx.work_units += uint32_t(db->file_count());
}

}  // namespace

void install_search_handlers(files_context& ctx) {
  // The hooks keep the files context they belong to; contexts never move.
  ctx.msg.search = [&ctx](msg_context&, const msg_header& m, queue&) { on_search(ctx, m); };
  if (!ctx.msg.share_ready) ctx.msg.share_ready = [&ctx](msg_context&) { return sharedb_ready(ctx); };
}
