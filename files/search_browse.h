// The browse half of search_answer (files/search.h): queries that begin
// with '/'.
#pragma once
#include "files/search.h"

// Answers a browse query (REQUIRES: query[0] == '/'), see files/search.h.
void search_browse(const C_ShareDB& db, const char* query, const char* nick, searchreply& reply,
                   const searchreply_sink& sink);

// Hands a reply that holds items to sink, then empties it (speed and
// client_id stay).
void search_flush(searchreply& reply, const searchreply_sink& sink);
