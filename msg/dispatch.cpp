/*
 * Finds the handler for a message by its type and runs it. dispatch_message calls the observe hook
 * first, so that hook also sees types the table does not list. Handlers either act within this
 * layer or pass the message, some after a gate, to a hook in ctx.msg. The same table supplies the
 * type names, and the install functions set the link hooks before they create the link list.
 */
#include "msg/dispatch.h"

#include <memory>

#include "msg/chat.h"
#include "msg/keydist.h"
#include "msg/link_caps.h"
#include "msg/msg_context.h"
#include "msg/payload_view.h"
#include "msg/ping.h"
#include "msg/queue.h"
#include "msg/queuelist.h"

namespace {

using handler_fn = void (*)(msg_context& ctx, const msg_header& m, queue& arriving);

// A hook that is not set drops the message silently, so a node can run without the part that would
// fill it.
void call_hook(const msg_handler& h, msg_context& ctx, const msg_header& m, queue& arriving) {
  if (h) h(ctx, m, arriving);
}

void on_link_caps(msg_context& ctx, const msg_header& m, queue& arriving) {
  // Link settings belong to a connection, so a message from a queue that has none is dropped.
  if (!arriving.conn()) return;
  const payload_view v = payload_bytes(m);
  apply_link_caps(ctx, *arriving.conn(), v.data, v.len);
}

void on_upload_request(msg_context& ctx, const msg_header& m, queue& arriving) {
  // Only the lowest bit counts: a setting of 3 accepts requests, 2 refuses them, and the default
  // of 1 accepts.
  if (!(ctx.setting_int("accept_uploads", 1) & ACCEPT_UPLOADS_ON)) return;
  call_hook(ctx.msg.upload_request, ctx, m, arriving);
}

void on_chat(msg_context& ctx, const msg_header& m, queue&) {
  // The acknowledgement follows the auto-reply.
  if (handle_chat(ctx, m)) acknowledge_chat(ctx, m);
}

void on_keydist_msg(msg_context& ctx, const msg_header& m, queue&) { on_keydist(ctx, m); }

void on_ping_msg(msg_context& ctx, const msg_header& m, queue&) { on_ping(ctx, m); }

// The share gates; the query rules belong to the search handler.
void on_search(msg_context& ctx, const msg_header& m, queue& arriving) {
  if (!(ctx.prof.downloadflags & DOWNLOAD_SHARE_ON)) return;
  // A missing share_ready hook counts as a share that is not ready, so the search goes unanswered.
  if (!ctx.msg.share_ready || !ctx.msg.share_ready(ctx)) return;
  call_hook(ctx.msg.search, ctx, m, arriving);
}

void on_user_search_msg(msg_context& ctx, const msg_header& m, queue& arriving) {
  // A node without a public nick answers like any search; the empty
  // payload then reads as an empty query, which is not answered.
  if (!on_user_search(ctx, m)) on_search(ctx, m, arriving);
}

// No setting is tested on the way, unlike for searches and upload requests.
void on_file_request(msg_context& ctx, const msg_header& m, queue& arriving) {
  call_hook(ctx.msg.file_request, ctx, m, arriving);
}

void on_file_reply(msg_context& ctx, const msg_header& m, queue& arriving) {
  call_hook(ctx.msg.file_reply, ctx, m, arriving);
}

struct dispatch_entry {
  uint32_t type;
  const char* name;
  handler_fn handle;
};

// Types not listed (chat replies, fillers, anything unknown) are dropped.
constexpr dispatch_entry kTable[] = {
    {MSG_LINK_CAPS, "link settings", on_link_caps},
    {MSG_UPLOAD_REQUEST, "upload request", on_upload_request},
    {MSG_CHAT, "chat", on_chat},
    {MSG_KEYDIST, "key distribution", on_keydist_msg},
    {MSG_KEYDIST_REPLY, "key distribution reply", on_keydist_msg},
    {MSG_PING, "ping", on_ping_msg},
    {MSG_SEARCH, "search", on_search},
    {MSG_SEARCH_REPLY, "search reply", on_search_reply},
    {MSG_USER_SEARCH, "user search", on_user_search_msg},
    {MSG_FILE_REQUEST, "file request", on_file_request},
    {MSG_FILE_REPLY, "file reply", on_file_reply},
};

// The first match wins, so a type listed twice would only reach its first handler. The pointer
// leads into a static table and stays valid.
const dispatch_entry* find_entry(uint32_t type) {
  for (const dispatch_entry& e : kTable)
    if (e.type == type) return &e;
  return nullptr;
}

}  // namespace

void dispatch_message(msg_context& ctx, const msg_header& m, queue& arriving) {
  call_hook(ctx.msg.observe, ctx, m, arriving);
  const dispatch_entry* e = find_entry(m.type);
  if (e) e->handle(ctx, m, arriving);
}

const char* dispatch_type_name(uint32_t type) {
  const dispatch_entry* e = find_entry(type);
  return e ? e->name : nullptr;
}

void install_link_handlers(msg_context& ctx) {
  ctx.msg.link_opening = [](msg_context& c, queue& q) { send_link_caps(c, q); };
  ctx.msg.link_added = [](msg_context& c, queue& q) { announce_node(c, &q); };
}

void install_message_handlers(msg_context& ctx) {
  install_link_handlers(ctx);
  // An existing list is kept, with the dispatch function it was made with; replacing it would
  // destroy a list that may be in use. A second call therefore just sets the link hooks again.
  if (!ctx.links) ctx.links = std::make_unique<queuelist>(ctx, dispatch_message, QUEUELIST_MAX_TTL);
}
