// Answering search messages from the share database: keyword searches,
// browsing one directory level (optionally by name prefix), recursive
// listings and the user entry. Main thread only; the database must not
// change while a request is answered.
//
// A query that begins with '/' is a browse request:
//   "/" or "/<prefix>*"          the user entry, when prefix starts the node name
//   "/<node>[/<path>]"           one level of <path> (the top level without one)
//   "/<node>/<path>*"            one level, entries whose path starts with <path>
//   "/<node>/<path>*s"           every file below <path>, named relative to it
// <node> is the nick, or the client id's 32 hex digits (always accepted;
// the only name when the nick is empty or begins with '.').
// Anything else is a keyword query (files/query.h), answered with one
// reply at most.
#pragma once
#include <functional>

#include "files/sharedb.h"
#include "msg/header.h"
#include "msg/search_reply.h"

struct msg_context;

// Receives each reply that is due to be sent (one with at least one item);
// the reply is emptied after the call returns.
using searchreply_sink = std::function<void(const searchreply& reply)>;

// Answers query from db. reply must be empty, with speed and client_id set
// by the caller (client_id also names the node in browse paths); nick is
// the node's nick ("" for none). Every full reply, and the last partial
// one, goes to sink. Nothing is sent for queries that do not name this
// node or that find nothing.
void search_answer(const C_ShareDB& db, const char* query, const char* nick, searchreply& reply,
                   const searchreply_sink& sink);

// search_answer with the node's nick, sending each reply with
// queuelist::send as a routed MSG_SEARCH_REPLY whose GUID is request's, so
// it travels back over the link the request came from. Nothing is sent
// without a link list.
void handle_search(msg_context& ctx, const C_ShareDB& db, const char* query, searchreply& reply,
                   const msg_header& request);

// The node's name at the top of browse paths: the nick when it is set and
// does not begin with '.', else the 32 hex digits of client_id (out holds 33).
const char* search_browse_name(const char* nick, const uint8_t client_id[16], char hex_out[33]);
// The first component of keyword results: the nick as it is, or "?" when empty.
const char* search_result_name(const char* nick);
