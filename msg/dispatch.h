// The dispatcher: every message meant for this node (new broadcasts, local
// messages, replies to the node's own broadcasts) goes to the handler of
// its type after the checks that decide whether the node acts on it. The
// files layer's families go to msg_hooks; the rest is handled here.
#pragma once
#include <cstdint>

#include "msg/header.h"

class queue;
struct msg_context;

enum : int {
  ACCEPT_UPLOADS_ON = 0x01,  // accept_uploads: accept upload requests at all
  DOWNLOAD_SHARE_ON = 0x01,  // downloadflags: answer searches and file requests at all
};

// The link list's dispatch function. The message's payload reference stays
// with the caller; arriving is the link it came on. Unknown types, chat
// replies and fillers are dropped.
void dispatch_message(msg_context& ctx, const msg_header& m, queue& arriving);

// Name of a type the dispatcher handles, or nullptr (log texts, tests).
const char* dispatch_type_name(uint32_t type);

// Fills msg.link_opening (send_link_caps) and msg.link_added
// (announce_node on the new link).
void install_link_handlers(msg_context& ctx);
// install_link_handlers, and creates ctx.links with dispatch_message and a
// relay TTL cap of QUEUELIST_MAX_TTL when it does not exist yet.
void install_message_handlers(msg_context& ctx);
