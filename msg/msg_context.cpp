/*
 * Connects the links layer's hooks to the link list, so that admitted connections become queues
 * and visits to all links go through that list. The choice is made on each call by testing links,
 * so the hooks work before the list exists and switch over once it does.
 */
#include "msg/msg_context.h"

#include <memory>

#include "msg/payload_view.h"
#include "msg/queue.h"
#include "msg/search_reply.h"
#include "net/connection.h"

namespace {

// Decoded for its warnings only; nothing acts on the items.
void parse_for_warnings(msg_context& ctx, const msg_header& m, queue&) {
  auto reply = std::make_unique<searchreply>();
  const payload_view v = payload_bytes(m);
  reply->parse(ctx.log, v.data, v.len);
}

}  // namespace

msg_context::msg_context(clock_source& c) : net_context(c) {
  msg.parse_search_reply = parse_for_warnings;
  // The earlier hooks are copied before being replaced, as the lambdas fall back on them. The
  // lambdas also capture this, so the context must stay at its address.
  auto net_admit = hooks.admit_link;
  auto net_for_each = hooks.for_each_link;
  auto net_for_each_mutable = hooks.for_each_link_mutable;
  hooks.admit_link = [this, net_admit](std::unique_ptr<connection> conn) {
    if (links) admit_to_link_list(*this, std::move(conn));
    else if (net_admit) net_admit(std::move(conn));
  };
  hooks.for_each_link = [this, net_for_each](const std::function<void(const connection&)>& visit) {
    if (!links) {
      if (net_for_each) net_for_each(visit);
      return;
    }
    for (int i = 0; i < links->link_count(); i++) visit(*links->link(i)->conn());
  };
  hooks.for_each_link_mutable = [this, net_for_each_mutable](const std::function<void(connection&)>& visit) {
    if (!links) {
      if (net_for_each_mutable) net_for_each_mutable(visit);
      return;
    }
    for (int i = 0; i < links->link_count(); i++) visit(*links->link(i)->conn());
  };
}

msg_context::~msg_context() {
  // Links go before the net layer's listener, resolver and pending links.
  links.reset();
}

void admit_to_link_list(msg_context& ctx, std::unique_ptr<connection> conn) {
  auto q = std::make_unique<queue>(ctx, QUEUE_LINK_CAPACITY, std::move(conn), QUEUE_ROUTETABLE_SIZE);
  // Taken before q is moved into the list, because link_added still needs the queue afterwards.
  queue& ref = *q;
  if (ctx.msg.link_opening) ctx.msg.link_opening(ctx, ref);
  ctx.links->add_link(std::move(q));
  if (ctx.msg.link_added) ctx.msg.link_added(ctx, ref);
}
