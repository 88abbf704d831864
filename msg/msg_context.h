// The messaging layer's part of a node's context: the link list and the
// calls through which the layers above (files, node) take part in
// admission and dispatch. Main thread only.
#pragma once
#include <functional>
#include <memory>

#include "msg/header.h"
#include "msg/msg_counters.h"
#include "msg/node_state.h"
#include "msg/queuelist.h"
#include "net/net_context.h"

class queue;
struct msg_context;

// A handler for messages of one family owned by a higher layer. The
// payload reference stays with the caller; copy the header to keep it.
using msg_handler = std::function<void(msg_context& ctx, const msg_header& m, queue& arriving)>;

// Upward calls. Each may be empty; an empty hook is skipped.
struct msg_hooks {
  // Admission: on the new link's queue before it joins the link list
  // (the link settings message) ...
  std::function<void(msg_context& ctx, queue& q)> link_opening;
  // ... and right after it joined (the node's announcement).
  std::function<void(msg_context& ctx, queue& q)> link_added;

  // For the dispatcher; filled by the files layer unless noted.
  // Whether the live share database exists and holds at least one file.
  std::function<bool(msg_context& ctx)> share_ready;
  msg_handler upload_request;  // MSG_UPLOAD_REQUEST, whole
  msg_handler search;          // MSG_SEARCH (and user searches handled as one), after the share checks
  msg_handler file_request;    // MSG_FILE_REQUEST, whole
  msg_handler file_reply;      // MSG_FILE_REPLY, whole
  // Totals of the live share database for the node entry of a user search:
  // file count, whole MiB, newest file time. Left untouched (zero) when
  // there is no live database.
  std::function<void(msg_context& ctx, uint32_t& files, uint32_t& total_mb, uint32_t& newest)> share_totals;
  // total_mb of the live share database, or of the one being scanned when
  // there is no live one; 0 when neither exists (the "/whois" answer).
  std::function<uint32_t(msg_context& ctx)> whois_total_mb;
  // Decodes (and so logs the faults of) a search reply answering this
  // node's own user search; the reply is discarded afterwards. Filled by
  // msg_context's constructor with searchreply::parse.
  msg_handler parse_search_reply;
  // Sees every message dispatched to this node before its own handler
  // does (the web console acting as a client of the mesh). It may send,
  // but must not add or remove links. Filled by what sits above the node.
  msg_handler observe;
};

struct msg_context : net_context {
  // Takes over the links layer's admit_link and for_each_link hooks: an
  // admitted connection is wrapped in a queue and joins `links` (while
  // `links` is absent the links layer's defaults stay in use).
  explicit msg_context(clock_source& c);
  // Destroys the link list (closing every link) before the layers below.
  ~msg_context() override;

  // The link list; created at start-up with the dispatcher and a relay TTL
  // cap of QUEUELIST_MAX_TTL.
  std::unique_ptr<queuelist> links;

  msg_hooks msg;

  // Work the message being dispatched caused, in share entries examined;
  // handlers add to it, and the link list charges it to the arriving link's
  // budget (QUEUELIST_WORK_BUDGET).
  uint32_t work_units = 0;

  // The messaging layer's own state: last ping and user search, held key
  // distribution records.
  msg_node_state node_state;

  // Queues made so far; numbers each queue's serial().
  uint64_t links_made = 0;

  msg_counters msg_stats;
};

// Admission's last step: wraps conn in a queue of QUEUE_LINK_CAPACITY
// entries and QUEUE_ROUTETABLE_SIZE routetables, runs msg.link_opening,
// adds it to ctx.links and runs msg.link_added. REQUIRES: ctx.links and conn.
void admit_to_link_list(msg_context& ctx, std::unique_ptr<connection> conn);
