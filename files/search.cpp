#include "files/search.h"

#include <bit>
#include <cstring>
#include <memory>

#include "common/hex.h"
#include "files/query.h"
#include "files/search_browse.h"
#include "files/search_paths.h"
#include "msg/msg_context.h"
#include "msg/queuelist.h"

namespace {

// Room for "/<nick>/<displayed dir>/<name>" before it is cut to the 511
// characters an item carries.
constexpr size_t RESULT_NAME_CAP = 1 + 32 + 1 + SHAREDB_PATH_MAX + 1 + SHAREDB_NAME_MAX + 1;

// The per-directory state of a keyword walk: which terms the directory
// part already satisfies, and the start of its result names. Files of one
// directory are contiguous, so this is worked out once per directory.
struct keyword_dir {
  int32_t index = -1;
  uint32_t hits = 0;      // bit i: term i occurs in the directory part
  size_t prefix_len = 0;  // bytes of "/<node>/<displayed dir>/" in the result buffer
};

void keyword_search(const C_ShareDB& db, const char* query, const char* nick, searchreply& reply,
                    const searchreply_sink& sink) {
  auto q = std::make_unique<search_query>();
  query_parse(query, *q);
  const uint32_t all = q->count ? (1u << q->count) - 1 : 0;
  const char* node = search_result_name(nick);

  char result[RESULT_NAME_CAP];
  keyword_dir cur;
  auto on_dir = [&](int32_t index, const share_dir& d) {
    cur.index = index;
    // The searched directory text is the part below the root, so the
    // root's own name never matches; results show the displayed one.
    const char* below = share_dir_below_root(d);
    const size_t below_len = std::strlen(below);
    cur.hits = 0;
    for (int t = 0; t < q->count; t++)
      if (query_term_in(q->terms[t], below, below_len)) cur.hits |= 1u << t;
    cur.prefix_len = 0;
  };
  auto on_file = [&](const share_file& f) {
    bool match = true;
    const uint32_t need_terms = all & ~cur.hits;
    const size_t name_len = need_terms ? std::strlen(f.name) : 0;
    for (uint32_t need = need_terms; need; need &= need - 1) {
      if (!query_term_in(q->terms[std::countr_zero(need)], f.name, name_len)) {
        match = false;
        break;
      }
    }
    if (!match) return true;

    if (cur.prefix_len == 0) {
      size_t n = 0;
      result[n++] = '/';
      n += search_copy_path(result + n, 33, node);
      result[n++] = '/';
      n += search_copy_path(result + n, SHAREDB_PATH_MAX + 1, search_displayed_dir(db.dir(cur.index)));
      result[n++] = '/';
      cur.prefix_len = n;
    }
    search_copy_path(result + cur.prefix_len, RESULT_NAME_CAP - cur.prefix_len, f.name);
    // One reply at most: what does not fit is dropped.
    if (!reply.fits(result, f.meta)) return false;
    (void)reply.add_item(uint32_t(f.id), result, f.meta, f.size_low, f.size_high, uint32_t(f.mtime));
    return true;
  };
  search_dir_runs(db, on_dir, on_file);
  search_flush(reply, sink);
}

}  // namespace

void search_flush(searchreply& reply, const searchreply_sink& sink) {
  if (reply.numitems > 0 && sink) sink(reply);
  reply.clear();
}

const char* search_browse_name(const char* nick, const uint8_t client_id[16], char hex_out[33]) {
  if (nick && nick[0] && nick[0] != '.') return nick;
  hex_encode(client_id, 16, hex_out);
  return hex_out;
}

const char* search_result_name(const char* nick) { return nick && nick[0] ? nick : "?"; }

void search_answer(const C_ShareDB& db, const char* query, const char* nick, searchreply& reply,
                   const searchreply_sink& sink) {
  if (!query) query = "";
  if (query[0] == '/')
    search_browse(db, query, nick, reply, sink);
  else
    keyword_search(db, query, nick, reply, sink);
}

void handle_search(msg_context& ctx, const C_ShareDB& db, const char* query, searchreply& reply,
                   const msg_header& request) {
  if (!ctx.links) return;
  uint8_t guid[16];
  std::memcpy(guid, request.guid, sizeof guid);
  search_answer(db, query, ctx.prof.nick.c_str(), reply, [&ctx, &guid](const searchreply& r) {
    msg_header h;
    h.payload = r.make(ctx.log);
    if (!h.payload) return;
    h.type = MSG_SEARCH_REPLY;
    h.length = uint16_t(h.payload->length);
    std::memcpy(h.guid, guid, sizeof guid);
    (void)ctx.links->send(h);
  });
}
