/*
 * Each tick drains the action queue, runs what it held against the node, then closes searches
 * whose time is up, republishes the changed ones and polls the fetches. The hooks set by attach
 * bring in messages and download ends; they edit the same state_ and raise changed_, which tick
 * returns and clears. Searches fill in searches_ and reach state_ only as constant copies, while
 * the other lists are edited in place. A record finds its counterpart by key: a download by its
 * nonzero ticket, a search by the GUID of its broadcast, a push by file id and the GUID of the
 * last request.
 */
#include "console/client.h"

#include <algorithm>
#include <cctype>
#include <strings.h>
#include <cstring>

#include "common/hex.h"
#include "core/node.h"
#include "files/download_start.h"
#include "files/search.h"
#include "files/file_request.h"
#include "files/search_request.h"
#include "files/sharedb_manage.h"
#include "files/upload_request.h"
#include "files/xfer_recv.h"
#include "msg/chat.h"
#include "msg/payload_view.h"
#include "msg/ping.h"
#include "msg/queuelist.h"
#include "msg/search_reply.h"

namespace {

// Drops from the front, so the lists must be appended in age order. The erase moves the remaining
// elements: pointers and references into v are stale afterwards.
template <class T>
void keep_last(std::vector<T>& v, size_t n) {
  if (v.size() > n) v.erase(v.begin(), v.begin() + std::ptrdiff_t(v.size() - n));
}

// A path ending in a slash gives an empty name, which start_download turns into a failed record.
std::string base_name(const std::string& path) {
  size_t p = path.find_last_of('/');
  return p == std::string::npos ? path : path.substr(p + 1);
}

bool all_zero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (p[i]) return false;
  return true;
}

// The announced digest of a download: the header's, else the one its state
// file kept from the first run.
const uint8_t* announced_sha(const xfer_recv& d) {
  // The pointer returned points into d, so callers turn it into hex at once instead of keeping it.
  if (d.header && !all_zero(d.header->sha, 20)) return d.header->sha;
  if (!all_zero(d.file_sha, 20)) return d.file_sha;
  return nullptr;
}

// Tells a push target written as a client id (16 bytes, so 32 digits) from one written as a nick;
// on_file_request compares nicks only for the latter.
bool hex_id_text(const std::string& s) {
  if (s.size() != 32) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

console_client::console_client(action_queue& q) : queue_(q), reply_(std::make_unique<searchreply>()) {}
console_client::~console_client() = default;

// Both hooks capture this, so detach has to run before the client is destroyed if the node lives
// on. The cast down to node& holds only because the context handed in is a node.
void console_client::attach(node& n) {
  n.msg.observe = [this](msg_context& c, const msg_header& m, queue&) { observe(static_cast<node&>(c), m); };
  n.download_ending = [this](const xfer_recv& d) { on_download_ended(d); };
}

void console_client::detach(node& n) {
  n.msg.observe = nullptr;
  n.download_ending = nullptr;
  // Tickets mean something only to the node being left. With 0 the records no longer match a
  // download and count as ended when rows are cleared or trimmed.
  for (download_record& d : state_.downloads) d.ticket = 0;
}

bool console_client::tick(node& n) {
  for (const console_action& a : queue_.take()) {
    run(n, a);
    // The maximum keeps the published id from going backwards if actions are taken out of id
    // order.
    state_.last_taken_id = std::max(state_.last_taken_id, a.id);
  }
  const uint32_t now_ms = n.clock.tick_ms();
  ended_tick_ = now_ms;
  for (open_search& o : searches_) {
    search_record& s = o.rec;
    // The signed difference keeps working when the 32-bit tick wraps. With ends_tick 0x10 and now
    // 0xFFFFFFF0 it is -32, so the search stays open; at now 0x10 it is 0 and the search closes.
    if (s.open && int32_t(now_ms - s.ends_tick) >= 0) {
      // The search itself changed, not only the list: its published copy
      // must be replaced, or it reads as open for ever.
      s.open = false;
      s.dirty = true;
      searches_changed_ = true;
    }
  }
  // A start or end publishes at once; mere results wait out the copy interval, because each
  // changed search is copied with all its items.
  if (searches_changed_ || (results_changed_ && now_ms - results_copied_ >= CONSOLE_RESULTS_COPY_MS)) {
    // Unchanged searches keep their published copy.
    std::vector<std::shared_ptr<const search_record>> out;
    // The list is rebuilt from searches_, so a search that keep_last dropped there disappears from
    // the published list too.
    for (const open_search& o : searches_) {
      const search_record& s = o.rec;
      auto old = std::find_if(state_.searches.begin(), state_.searches.end(),
                              [&](const std::shared_ptr<const search_record>& p) { return p->id == s.id; });
      if (old != state_.searches.end() && !s.dirty) {
        out.push_back(*old);
      } else {
        out.push_back(std::make_shared<const search_record>(s));
      }
    }
    for (open_search& o : searches_) o.rec.dirty = false;
    // Snapshots still holding the old pointers keep those records alive; nothing published is
    // edited.
    state_.searches.swap(out);
    searches_changed_ = results_changed_ = false;
    results_copied_ = now_ms;
    changed_ = true;
  }
  refresh_downloads(n);
  for (push_record& p : state_.pushes) {
    // The state text is what the code branches on: on_file_request looks for the same "offered",
    // so a rewording has to be made in both places.
    if (p.state == "offered" && now_ms - p.offered_tick >= CONSOLE_OFFER_ANSWER_MS) {
      p.state = "no answer within a minute";
      changed_ = true;
    }
  }
  const bool c = changed_;
  changed_ = false;
  return c;
}

void console_client::run(node& n, const console_action& a) {
  // Handled before changed_ is raised, since a lookup alters nothing in state_.
  if (a.kind == action_kind::find_shared_file) return find_shared_file(n, a);
  changed_ = true;
  switch (a.kind) {
    case action_kind::find_shared_file: return;
    case action_kind::rescan_shares:
      // A file arrived in the upload folder: the next scan shares it.
      n.log.write(LOG_INFORM, "web console: %s uploaded; rescanning the shares", log_safe_text(a.text.c_str()).c_str());
      sharedb_request_rescan(n);
      return;
    case action_kind::search:
    case action_kind::browse: return start_search(n, a);
    case action_kind::download: return start_download(n, a);
    case action_kind::cancel_download: return cancel_download(n, a.id);
    case action_kind::clear_finished: {
      // Rows of fetches still running stay.
      auto& d = state_.downloads;
      d.erase(std::remove_if(d.begin(), d.end(), [](const download_record& r) { return r.ticket == 0; }), d.end());
      return;
    }
    case action_kind::push: return push(n, a);
    case action_kind::chat: return chat(n, a);
  }
}

void console_client::start_search(node& n, const console_action& a) {
  search_record s;
  s.id = a.id;
  s.browse = a.kind == action_kind::browse;
  s.terms = a.text;
  s.started = n.clock.now_seconds();
  // Zero seconds selects the default of 10, and a request for 300 is cut to 120.
  const uint32_t seconds = std::min(a.seconds ? a.seconds : CONSOLE_SEARCH_DEFAULT_S, CONSOLE_SEARCH_MAX_S);
  s.sent_tick = n.clock.tick_ms();
  s.ends_tick = s.sent_tick + seconds * 1000;
  msg_header h;
  h.payload = searchrequest_make(0, a.text.c_str());
  // Without a payload or links nothing is broadcast and the search is stored closed, yet the local
  // shares below still answer it.
  if (h.payload && n.links) {
    h.type = MSG_SEARCH;
    h.length = uint16_t(h.payload->length);
    (void)n.links->send(h);
    // Read after the send, as nothing in this function fills it earlier. on_search_reply
    // recognises replies by these 16 bytes.
    std::memcpy(s.guid, h.guid, 16);
  } else {
    s.open = false;
  }
  // s is moved from here; later changes must go through o.rec.
  open_search o{std::move(s), {}, 0};
  // This server's own shares answer at once, from the live database, with
  // no message on the mesh.
  if (const C_ShareDB* db = live(n)) {
    // The same buffer on_search_reply decodes into, so it is cleared and given this node's
    // identity before use.
    searchreply& own = *reply_;
    own.clear();
    own.numitems = 0;
    own.speed = uint32_t(n.prof.conspeed);
    std::memcpy(own.client_id, n.prof.client_id, 16);
    // The callback holds a reference to the local o, so the answers have to be in before o is
    // moved into searches_.
    search_answer(*db, a.text.c_str(), n.prof.nick.c_str(), own,
                  [&](const searchreply& r) { add_results(n, o, r, true); });
  }
  o.rec.dirty = true;
  searches_.push_back(std::move(o));
  // Trimming goes by age alone: the oldest search goes even if it is still open, and replies to it
  // then match nothing.
  keep_last(searches_, CONSOLE_SEARCHES_KEPT);
  searches_changed_ = true;
}

void console_client::on_search_reply(node& n, const msg_header& m) {
  open_search* o = nullptr;
  // Only open searches are matched, so a reply after the deadline is ignored. The pointer stays
  // good because nothing below adds to or trims searches_.
  for (open_search& r : searches_)
    if (r.rec.open && std::memcmp(r.rec.guid, m.guid, 16) == 0) o = &r;
  if (!o) return;
  // Charged before decoding, so a reply that turns out empty or is this node's own still costs
  // work units.
  n.work_units += CONSOLE_REPLY_WORK;
  const payload_view v = payload_bytes(m);
  reply_->parse(n.log, v.data, v.len);
  if (reply_->numitems == 0) return;
  // This server answers its own searches locally; its own reply coming
  // back over a loop in the mesh would list it twice.
  if (std::memcmp(reply_->client_id, n.prof.client_id, 16) == 0) return;
  add_results(n, *o, *reply_, false);
}

// Finds or creates the answering node's entry under its hex client id, then appends items until
// the search's total reaches the cap. Both the local answer and replies from the mesh come through
// here; own tells them apart.
void console_client::add_results(node& n, open_search& o, const searchreply& reply, bool own) {
  search_record* s = &o.rec;
  const std::string id = hex_string(reply.client_id, 16);
  auto found = o.node_at.find(id);
  if (found == o.node_at.end()) {
    // Past either cap a new node would add nothing the page can show.
    if (o.items >= CONSOLE_RESULTS_MAX || s->nodes.size() >= CONSOLE_RESULT_NODES_MAX) {
      s->dropped++;
      s->dirty = true;
      results_changed_ = true;
      return;
    }
    // The index is taken just before the push_back that fills it, so the two lines must stay
    // together. An index, unlike a pointer, survives the vector's growth.
    found = o.node_at.emplace(id, s->nodes.size()).first;
    s->nodes.push_back(result_node{own, id, "", reply.speed, {}});
  }
  result_node* at = &s->nodes[found->second];
  // A reference, so the loop below counts straight into o.items and the cap covers all replies of
  // the search. With 4990 items held, a reply of 40 adds 10 and stops.
  size_t& total = o.items;
  // Counts replies that arrive with the cap already reached, not single items.
  if (total >= CONSOLE_RESULTS_MAX) s->dropped++;
  for (int i = 0; i < reply.numitems && total < CONSOLE_RESULTS_MAX; i++, total++) {
    n.work_units += CONSOLE_ITEM_WORK;
    const searchreply_item& it = reply.items[i];
    result_item r;
    r.id = it.id;
    r.mtime = it.mtime;
    r.name = it.name;
    r.meta = it.meta;
    // For an entry the two halves are separate numbers, a file count and MiB; for a file they form
    // one 64-bit size, so high 1 and low 0 mean 4294967296 bytes.
    if (it.id == SEARCHREPLY_ENTRY_ID) {
      r.size = it.size_low;
      r.mib = it.size_high;
      if (!own && (r.meta == SEARCHREPLY_META_NODE || r.meta == SEARCHREPLY_META_USER)) {
        at->nick = r.name;
        heard_of(id, r.name, reply.speed, n.clock.now_seconds());
      }
    } else {
      r.size = (uint64_t(it.size_high) << 32) | it.size_low;
    }
    at->items.push_back(std::move(r));
  }
  if (own) {
    at->nick = n.prof.nick;
  } else {
    // The node's nick from the paths of its files ("/NICK/..."), for pages
    // that group by node.
    if (at->nick.empty() && !at->items.empty() && at->items[0].name.size() > 1 && at->items[0].name[0] == '/') {
      // "/bob/music/a.ogg" has its second slash at 4, so substr(1, 3) gives "bob". With no second
      // slash the count is huge and substr stops at the end of the string.
      const std::string& p = at->items[0].name;
      at->nick = p.substr(1, p.find('/', 1) - 1);
    }
    heard_of(id, at->nick, reply.speed, n.clock.now_seconds());
  }
  // At least 1, because 0 stands for no result yet and local shares can answer within the same
  // millisecond.
  if (!s->first_result_ms) s->first_result_ms = std::max<uint32_t>(1, n.clock.tick_ms() - s->sent_tick);
  s->dirty = true;
  results_changed_ = true;
}

void console_client::find_shared_file(node& n, const console_action& a) {
  shared_file_lookup::answer out;
  const C_ShareDB* db = live(n);
  const share_file* f = nullptr;
  if (db && db->find_file(a.file_id, &out.path, nullptr, nullptr, nullptr, &f) && f) {
    out.found = true;
    out.file_key = f->file_key;
    out.mtime = f->mtime;
  }
  // Given on a miss as well, so the asker gets an answer whether or not the file was found.
  if (a.lookup) a.lookup->give(std::move(out));
}

// Leaves a record in every case, so a fetch that could not begin still shows with its reason. A
// record without a ticket is final from the start; refresh_downloads and on_download_ended skip
// it.
void console_client::start_download(node& n, const console_action& a) {
  download_record d;
  d.id = a.id;
  d.node = a.target;
  d.file_id = a.file_id;
  d.name = base_name(a.text);
  d.started = n.clock.now_seconds();
  d.started_tick = n.clock.tick_ms();
  for (const known_node& k : state_.nodes)
    if (k.client_id == d.node) d.nick = k.nick;
  const std::string dir = n.setting_str("downloadpath", "");
  if (d.name.empty() || dir.empty()) {
    d.state = "failed";
    d.reason = d.name.empty() ? "no file name" : "no download folder";
  } else {
    n.log.write(LOG_INFORM, "web console: fetching %s (file %d) from %s", log_safe_text(d.name.c_str()).c_str(),
                int(d.file_id), d.node.c_str());
    download_order o;
    o.kind = download_kind::fetch;
    // Names the source as node and file id, for instance "<client id>:7".
    o.key = d.node + ":" + std::to_string(d.file_id);
    o.path = d.name;
    o.dir = dir;
    const download_ticket t = begin_download(n, o);
    if (t.outcome == download_outcome::refused) {
      d.state = "failed";
      d.reason = "too many fetches waiting";
    } else {
      d.ticket = t.id;
      d.state = t.outcome == download_outcome::queued ? "queued" : "running";
      // A file of that name already there leaves the download without a
      // target: the file to save is the one in its place.
      const xfer_recv* x = find_download(n, t.id);
      d.target_path = x && !x->target_path.empty() ? x->target_path : dir + "/" + d.name;
    }
  }
  state_.downloads.push_back(std::move(d));
  // Only records of ended fetches are dropped.
  while (state_.downloads.size() > CONSOLE_DOWNLOADS_KEPT) {
    auto old = std::find_if(state_.downloads.begin(), state_.downloads.end(),
                            [](const download_record& r) { return r.ticket == 0; });
    // With every record still live the list is allowed to exceed the cap; without this break the
    // loop would erase end().
    if (old == state_.downloads.end()) break;
    state_.downloads.erase(old);
  }
}

void console_client::cancel_download(node& n, uint32_t id) {
  for (download_record& d : state_.downloads) {
    if (d.id != id || !d.ticket) continue;
    // A running download keeps its state file, so fetching again resumes.
    (void)::cancel_download(n, d.ticket);
    d.ticket = 0;
    d.state = "cancelled";
    d.rate = 0;
    d.ended_tick = n.clock.tick_ms();
    n.log.write(LOG_INFORM, "web console: fetch of %s cancelled", log_safe_text(d.name.c_str()).c_str());
  }
}

// Polls the files layer for each record that has a ticket. Progress alone does not raise changed_;
// only the step from queued to started does.
void console_client::refresh_downloads(node& n) {
  for (download_record& d : state_.downloads) {
    if (!d.ticket) continue;
    const xfer_recv* x = find_download(n, d.ticket);
    // No active download under this ticket: it is either still waiting its turn or leaves the
    // record as it was.
    if (!x) {
      if (download_waiting(n, d.ticket)) d.state = "queued";
      continue;
    }
    if (d.target_path.empty()) d.target_path = x->target_path;
    // All ones in both halves means the size is not known yet; total then keeps its earlier value.
    if (x->size_low != 0xFFFFFFFFu || x->size_high != 0xFFFFFFFFu)
      d.total = (uint64_t(x->size_high) << 32) | x->size_low;
    // present counts blocks of 4096 bytes and the last may be partial: 3 blocks are 12288, cut to
    // a total of 10000.
    if (d.total) d.done = std::min<uint64_t>(uint64_t(x->present) * 4096, d.total);
    if (d.state == "queued") changed_ = true;  // it started
    d.state = x->verifying ? "verifying" : "running";
    const uint32_t now = n.clock.tick_ms();
    // Zero marks no sample taken yet; the first pass only sets the baseline.
    if (d.sample_tick == 0) {
      d.sample_tick = now;
      d.sample_done = d.done;
    } else if (now - d.sample_tick >= 1000) {
      // Bytes per second over the real interval: 1000000 bytes in 1250 ms give 800000. If done
      // went down the rate is 0, as the unsigned subtraction would wrap.
      d.rate = d.done >= d.sample_done ? (d.done - d.sample_done) * 1000 / (now - d.sample_tick) : 0;
      d.sample_tick = now;
      d.sample_done = d.done;
    }
    if (const uint8_t* sha = announced_sha(*x)) d.sha1 = hex_string(sha, 20);
  }
}

// Called by the files layer through the hook. Zeroing the ticket detaches the record, so later
// polls leave its final state alone.
void console_client::on_download_ended(const xfer_recv& x) {
  for (download_record& d : state_.downloads) {
    if (d.ticket == 0 || d.ticket != x.ticket) continue;
    d.ticket = 0;
    if (const uint8_t* sha = announced_sha(x)) d.sha1 = hex_string(sha, 20);
    d.rate = 0;
    // The hook gets no node and thus no clock, so the time is the one tick last stored.
    d.ended_tick = ended_tick_;
    // Matched by exact text against the files layer's result; with any other wording the record
    // would read failed.
    if (x.result && *x.result == "File already exists") {
      // Nothing to fetch: the file is here already, to be saved from here.
      d.state = "already here";
    } else if (x.result) {
      d.state = "failed";
      d.reason = *x.result;
    } else {
      d.state = "done";
      // The last poll may lag behind the end, so done is brought up to the total here.
      d.done = d.total;
      // Nothing is hashed here: the flag follows from an end without an error while a digest was
      // known.
      d.sha1_verified = !d.sha1.empty();
    }
    changed_ = true;
  }
}

// Resolves the file by share id or by full path, then sends the upload request. Refused and unsent
// offers are recorded too, with the reason as their state.
void console_client::push(node& n, const console_action& a) {
  push_record p{a.text, a.target, "", n.clock.now_seconds()};
  const C_ShareDB* db = live(n);
  const share_file* found = nullptr;
  // The page names a file by its share id (picked from this server's own
  // results); a script may give the full path.
  if (db && a.text.empty() && a.file_id >= 0 && !db->find_file(a.file_id, &p.path, nullptr, nullptr, nullptr, &found))
    found = nullptr;
  for (int32_t i = 0; db && !found && !a.text.empty() && i < db->file_count(); i++) {
    const share_file& f = db->file(i);
    const share_dir& dir = db->dir(f.dir);
    const size_t dl = std::strlen(dir.path);
    // Compares the path piecewise, without building it: "/srv/a" and "b.txt" need 6 + 1 + 5 = 12
    // characters. The length test comes first and keeps the index dl in range.
    if (a.text.size() == dl + 1 + std::strlen(f.name) && a.text.compare(0, dl, dir.path) == 0 && a.text[dl] == '/' &&
        a.text.compare(dl + 1, std::string::npos, f.name) == 0)
      found = &f;
  }
  if (!found) {
    p.state = "refused: not a file of this node's shares";
  } else {
    uploadrequest r;
    std::memcpy(r.source_id, n.prof.client_id, 16);
    r.size_low = found->size_low;
    r.size_high = found->size_high;
    // snprintf cuts a long target to the field and still terminates it.
    std::snprintf(r.target, sizeof r.target, "%s", a.target.c_str());
    r.file_id = found->id;
    std::snprintf(r.nick, sizeof r.nick, "%s", n.prof.nick.c_str());
    r.path = std::string(found->name);
    msg_header h;
    h.payload = r.make();
    if (h.payload && n.links) {
      h.type = MSG_UPLOAD_REQUEST;
      h.length = uint16_t(h.payload->length);
      (void)n.links->send(h);
      p.state = "offered";
      // Kept so that on_file_request can tie the receiver's requests to this offer.
      p.file_id = found->id;
      p.size = (uint64_t(found->size_high) << 32) | found->size_low;
      p.offered_tick = n.clock.tick_ms();
      n.log.write(LOG_INFORM, "web console: offered %s to %s", log_safe_text(found->name).c_str(),
                  log_safe_text(a.target.c_str()).c_str());
    } else {
      p.state = "failed: the offer could not be sent";
    }
  }
  state_.pushes.push_back(std::move(p));
  keep_last(state_.pushes, CONSOLE_DOWNLOADS_KEPT);
}

void console_client::on_file_request(node& n, const msg_header& m) {
  const payload_view v = payload_bytes(m);
  filerequest r;
  // Requests for other nodes pass through the dispatch too; only those naming this node's id
  // count.
  if (!r.parse(v.data, v.len) || std::memcmp(r.dest_id, n.prof.client_id, 16) != 0) return;
  // Newest first, so when a file was offered twice the request goes to the latest offer still
  // waiting.
  for (auto p = state_.pushes.rbegin(); p != state_.pushes.rend(); ++p) {
    const bool waiting = p->state == "offered" || p->state == "requested" || p->state == "sending";
    if (!waiting) continue;
    // An offer nobody has requested has no GUID stored yet, hence the state test before the
    // comparison.
    const bool same_transfer = p->state != "offered" && std::memcmp(p->last_request, r.xfer_id, 16) == 0;
    // An abort names only the transfer; the other forms name the file too.
    if (r.mode == FILEREQ_MODE_ABORT ? !same_transfer : r.file_id != p->file_id) continue;
    // Another node fetching the same file is not the one it was offered to.
    if (r.mode == FILEREQ_MODE_DATA && r.nick[0] && !hex_id_text(p->to) && strcasecmp(r.nick, p->to.c_str()) != 0)
      continue;
    // The next request of this transfer is expected to name this GUID in xfer_id, which is how an
    // abort finds its push.
    std::memcpy(p->last_request, m.guid, 16);
    if (r.mode == FILEREQ_MODE_DATA) {
      // The first data request moves offered to requested, later ones to sending.
      p->state = p->state == "offered" ? "requested" : "sending";
      // done is the furthest end asked for: chunk 2 reaches (2 + 1) * 4096 = 12288, cut to a size
      // of 10000. The maximum keeps it from falling when earlier chunks are asked for again.
      for (int i = 0; i < r.chunk_count(); i++)
        p->done = std::max<uint64_t>(p->done, std::min<uint64_t>(uint64_t(r.chunk(i) + 1) * 4096, p->size));
    } else if (r.mode == FILEREQ_MODE_COMPLETED) {
      p->state = "done";
      p->done = p->size;
    } else if (r.mode == FILEREQ_MODE_ABORT) {
      p->state = "aborted by the receiving node";
    } else {
      p->state = "refused by the receiving node";
    }
    changed_ = true;
    // One request updates one push; going on could also mark an older offer of the same file.
    return;
  }
}

void console_client::chat(node& n, const console_action& a) {
  chat_message c;
  std::snprintf(c.from, sizeof c.from, "%s", n.prof.nick.c_str());
  std::snprintf(c.to, sizeof c.to, "%s", a.target.c_str());
  c.text = a.text;
  msg_header h;
  h.payload = chat_encode(c);
  chat_line line{n.clock.now_seconds(), a.target, true, a.text};
  if (h.payload && n.links) {
    h.type = MSG_CHAT;
    h.length = uint16_t(h.payload->length);
    (void)n.links->send(h);
  } else {
    line.text += " (not sent: too long)";
  }
  // The line is kept whether or not it was sent, so the user's text does not vanish.
  state_.chat.push_back(std::move(line));
  keep_last(state_.chat, CONSOLE_CHAT_KEPT);
}

void console_client::observe(node& n, const msg_header& m) {
  const payload_view v = payload_bytes(m);
  const uint32_t now = n.clock.now_seconds();
  switch (m.type) {
    case MSG_SEARCH_REPLY: return on_search_reply(n, m);
    case MSG_FILE_REQUEST: return on_file_request(n, m);
    case MSG_PING: {
      ping_info p;
      if (!ping_decode(v.data, v.len, p) || p.nick.empty()) return;
      // A ping is passed on without a client id or speed, so the node is found by nick alone.
      // heard_of returns nothing, hence the second search below to set port and address.
      heard_of("", p.nick, 0, now);
      for (known_node& k : state_.nodes) {
        if (k.nick != p.nick) continue;
        k.port = p.port;
        k.address = p.ip ? format_dotted_address(p.ip) : "";
      }
      return;
    }
    case MSG_CHAT: {
      chat_message c = chat_decode(v.data, v.len);
      // Chat for other nodes is seen here as well and must stay out of the list.
      if (!is_addressed_to_me(n, c)) return;
      state_.chat.push_back(chat_line{now, c.from, false, log_safe_text(c.text.value_or("").c_str())});
      keep_last(state_.chat, CONSOLE_CHAT_KEPT);
      changed_ = true;
      return;
    }
    case MSG_CHAT_REPLY: {
      // The payload is the nick. It need not end in a zero byte, so strnlen bounds it by the
      // length, and a null pointer is replaced by an empty string.
      std::string nick(reinterpret_cast<const char*>(v.data ? v.data : reinterpret_cast<const uint8_t*>("")),
                       strnlen(reinterpret_cast<const char*>(v.data ? v.data : reinterpret_cast<const uint8_t*>("")),
                               v.len));
      state_.chat.push_back(chat_line{now, nick, false, "(acknowledged)"});
      keep_last(state_.chat, CONSOLE_CHAT_KEPT);
      changed_ = true;
      return;
    }
    default: return;
  }
}

// Merges what is known of a node: the first entry sharing either the id or the nick is updated, so
// one first heard by ping gains its id from a later search reply.
void console_client::heard_of(const std::string& client_id, const std::string& nick, uint32_t speed, uint32_t now) {
  known_node* k = nullptr;
  for (known_node& x : state_.nodes) {
    if ((!client_id.empty() && x.client_id == client_id) || (!nick.empty() && x.nick == nick)) {
      k = &x;
      break;
    }
  }
  if (!k) {
    state_.nodes.push_back(known_node{});
    k = &state_.nodes.back();
  }
  // Empty or zero arguments mean unknown and must not erase what an earlier message told.
  if (!client_id.empty()) k->client_id = client_id;
  if (!nick.empty()) k->nick = nick;
  if (speed) k->speed = speed;
  k->last_seen = now;
  // Last, because trimming may move the element k points to. Entries leave in the order they were
  // first heard, not by last_seen.
  keep_last(state_.nodes, CONSOLE_NODES_KEPT);
}
