// Wiring of search into the dispatcher's hooks (msg/msg_context.h).
#pragma once

struct files_context;

// Fills ctx.msg.search: decodes the request, answers "/" queries only with
// downloadflags 0x04 and other non-empty queries only with 0x02, and calls
// handle_search on the live database with an empty reply carrying the
// node's conspeed and client id; fills ctx.msg.share_ready (the
// dispatcher's gate) when nothing else has.
void install_search_handlers(files_context& ctx);
