#include "files/download_start.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/hex.h"
#include "common/log.h"
#include "files/files_context.h"
#include "files/upload_request.h"
#include "files/xfer_recv.h"
#include "net/admission.h"
#include "platform/resources.h"

// The one caller of xfer_recv::create.
class download_entry {
 public:
  static void open(files_context& ctx, const download_order& o, uint32_t ticket) {
    std::unique_ptr<xfer_recv> d = xfer_recv::create(ctx, o.key, o.path, o.dir, o.offer);
    d->ticket = ticket;
    d->via_link = o.kind == download_kind::pushed ? o.link : 0;
    ctx.downloads.push_back(std::move(d));
  }
};

namespace {

// What keeps a download from starting now.
enum class slot_block { none, all, node, link, descriptors };

struct slot_count {
  int32_t all = 0, node = 0, link = 0;
};

// The running downloads in all, from the order's node and over its link.
slot_count count_running(const files_context& ctx, const download_order& o) {
  uint8_t id[16];
  const bool has_id = o.key.size() >= 32 && hex_decode_id(o.key.c_str(), id) == 0;
  slot_count c;
  for (const auto& d : ctx.downloads) {
    if (d->ended()) continue;
    c.all++;
    if (has_id && std::memcmp(d->request.dest_id, id, sizeof id) == 0) c.node++;
    if (o.link != 0 && d->via_link == o.link) c.link++;
  }
  return c;
}

// Descriptors in use when fewer are left than a download start must keep
// for links; -1 when enough are free (or nothing tells).
int32_t descriptors_short(const files_context& ctx, int32_t& limit) {
  int32_t in_use = 0;
  if (descriptor_usage(limit, in_use) != 0) return -1;
  const int64_t links = std::max<int32_t>(ctx.setting_int("limit_in_cons", 64), 0);
  // A download holds its target open, and its state file for a moment.
  const int64_t reserve = links + int64_t(PENDING_LINKS_MAX) + DOWNLOAD_FD_SPARE + 2;
  return int64_t(limit) - in_use >= reserve ? -1 : in_use;
}

// The first limit that holds the order back, with the count it reached.
slot_block first_block(const files_context& ctx, const download_order& o, int32_t& count) {
  const int32_t max_all = ctx.setting_int("recv_maxdl", 4);
  const int32_t max_host = ctx.setting_int("recv_maxdl_host", 1);
  const slot_count c = count_running(ctx, o);
  count = c.all;
  if (max_all > 0 && c.all >= max_all) return slot_block::all;
  count = c.node;
  if (max_host > 0 && c.node >= max_host) return slot_block::node;
  count = c.link;
  if (o.kind == download_kind::pushed && max_host > 0 && c.link >= max_host) return slot_block::link;
  return slot_block::none;
}

const char* block_text(slot_block b) {
  switch (b) {
    case slot_block::all: return "downloads running (recv_maxdl)";
    case slot_block::node: return "downloads from that node running (recv_maxdl_host)";
    case slot_block::link: return "downloads pushed over that link running (recv_maxdl_host)";
    case slot_block::none:
    case slot_block::descriptors: break;
  }
  return "";
}

// The sender as a log line names it: a pushed file's nick, else the id.
std::string sender_text(const download_order& o) {
  if (o.offer) return o.offer->nick;
  return o.key.substr(0, o.key.find(':'));
}

// Whether a pushed file may start now; logs a refusal.
bool push_admitted(files_context& ctx, const download_order& o) {
  int32_t count = 0;
  const slot_block b = first_block(ctx, o, count);
  if (b != slot_block::none) {
    ctx.log.write(LOG_WARNING, "File Recv: %s from %s: refused, %d %s", o.path.c_str(), sender_text(o).c_str(),
                  int(count), block_text(b));
    return false;
  }
  int32_t limit = 0;
  const int32_t in_use = descriptors_short(ctx, limit);
  if (in_use < 0) return true;
  ctx.log.write(LOG_ERROR, "File Recv: %s from %s: refused, %d of %d descriptors in use, the rest is kept for links",
                o.path.c_str(), sender_text(o).c_str(), int(in_use), int(limit));
  return false;
}

// Logs once why a fetch waits. Its name came from the operator's page or
// command line, not through the checks of an upload request.
void note_waiting(files_context& ctx, waiting_download& w, const std::string& why) {
  if (w.noted) return;
  w.noted = true;
  ctx.log.write(LOG_INFORM, "File Recv: %s from %s: queued, %s", log_safe_text(w.order.path.c_str()).c_str(),
                log_safe_text(sender_text(w.order).c_str()).c_str(), why.c_str());
}

uint32_t next_ticket(files_context& ctx) {
  if (++ctx.download_tickets == 0) ++ctx.download_tickets;
  return ctx.download_tickets;
}

}  // namespace

download_ticket begin_download(files_context& ctx, const download_order& order) {
  download_ticket t;
  if (order.kind == download_kind::pushed) {
    if (!push_admitted(ctx, order)) return t;
    t.id = next_ticket(ctx);
    t.outcome = download_outcome::started;
    download_entry::open(ctx, order, t.id);
    return t;
  }
  if (ctx.waiting_downloads.size() >= DOWNLOADS_WAITING_MAX) {
    ctx.log.write(LOG_WARNING, "File Recv: %s from %s: refused, %d fetches wait already",
                  log_safe_text(order.path.c_str()).c_str(), log_safe_text(sender_text(order).c_str()).c_str(),
                  int(ctx.waiting_downloads.size()));
    return t;
  }
  t.id = next_ticket(ctx);
  waiting_download w;
  w.ticket = t.id;
  w.order = order;
  w.order.offer = nullptr;  // not kept beyond this call
  ctx.waiting_downloads.push_back(std::move(w));
  // Behind the fetches that wait already, and at once when it has a slot.
  ctx.download_slot_freed = true;
  start_waiting_downloads(ctx);
  t.outcome = download_waiting(ctx, t.id) ? download_outcome::queued : download_outcome::started;
  return t;
}

void start_waiting_downloads(files_context& ctx) {
  auto& list = ctx.waiting_downloads;
  const uint32_t now = ctx.clock.tick_ms();
  if (list.empty() || (!ctx.download_slot_freed && int32_t(now - ctx.download_recheck_ms) < 0)) return;
  ctx.download_slot_freed = false;
  ctx.download_recheck_ms = now + DOWNLOADS_RECHECK_MS;
  bool descriptors_checked = false;
  for (size_t i = 0; i < list.size();) {
    int32_t count = 0;
    const slot_block b = first_block(ctx, list[i].order, count);
    if (b == slot_block::all) {
      // No fetch behind it can start either.
      note_waiting(ctx, list[i], std::to_string(count) + " " + block_text(b));
      return;
    }
    if (b != slot_block::none) {
      note_waiting(ctx, list[i], std::to_string(count) + " " + block_text(b));
      i++;
      continue;
    }
    // Descriptors are the same for every fetch: one look per walk.
    if (!descriptors_checked) {
      int32_t limit = 0;
      const int32_t in_use = descriptors_short(ctx, limit);
      if (in_use >= 0) {
        note_waiting(ctx, list[i], std::to_string(in_use) + " of " + std::to_string(limit) +
                                       " descriptors in use, the rest is kept for links");
        return;
      }
      descriptors_checked = true;
    }
    const waiting_download w = std::move(list[i]);
    list.erase(list.begin() + std::ptrdiff_t(i));
    download_entry::open(ctx, w.order, w.ticket);
  }
}

xfer_recv* find_download(files_context& ctx, uint32_t ticket) {
  if (ticket == 0) return nullptr;
  for (const auto& d : ctx.downloads)
    if (d->ticket == ticket) return d.get();
  return nullptr;
}

bool download_waiting(const files_context& ctx, uint32_t ticket) {
  return std::any_of(ctx.waiting_downloads.begin(), ctx.waiting_downloads.end(),
                     [&](const waiting_download& w) { return w.ticket == ticket; });
}

bool cancel_download(files_context& ctx, uint32_t ticket) {
  if (ticket == 0) return false;
  auto& waiting = ctx.waiting_downloads;
  auto w = std::find_if(waiting.begin(), waiting.end(), [&](const waiting_download& x) { return x.ticket == ticket; });
  if (w != waiting.end()) {
    waiting.erase(w);
    return true;
  }
  auto d = std::find_if(ctx.downloads.begin(), ctx.downloads.end(),
                        [&](const std::unique_ptr<xfer_recv>& x) { return x->ticket == ticket; });
  if (d == ctx.downloads.end()) return false;
  ctx.downloads.erase(d);
  ctx.download_slot_freed = true;
  return true;
}
