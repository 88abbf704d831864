// The link list: every admitted link's queue, and the router of the mesh.
// Each run measures the links' rates, applies the bandwidth gates, lets
// every queue and connection move bytes, and decides the fate of every
// complete incoming message: drop it as a duplicate, relay it, dispatch it
// to this node, or several of these.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "msg/header.h"
#include "msg/queue.h"
#include "platform/socket_wait.h"

class connection;
struct msg_context;

enum : int {
  QUEUELIST_MAX_TTL = 6,         // relay TTL cap the node uses
  ROUTE_SELF = -1,               // find_route: one of this node's own broadcasts
  ROUTE_NONE = -2,               // find_route: no link has the GUID
  // throttleflag bits used by the link list.
  THROTTLE_RECV = 0x01,
  THROTTLE_SEND = 0x02,
  THROTTLE_RECV_TOTAL = 0x04,
  THROTTLE_SEND_TOTAL = 0x08,
  KEYDIST_RELAY = 0x04,          // keydistflags: relay key distribution messages
  // Work a link's incoming messages may cause in one run, in units of one
  // share entry examined: each message costs QUEUELIST_WORK_PER_MESSAGE
  // plus what its handlers charge to msg_context::work_units (a search, the
  // entries it walked). A ring full of plain messages stays well inside it;
  // a search over 20,000 files takes most of it.
  QUEUELIST_WORK_BUDGET = 32768,
  QUEUELIST_WORK_PER_MESSAGE = 16,
};

// Receives every message meant for this node: new broadcasts, local
// messages and replies to this node's own broadcasts, with the queue of the
// link it arrived on. The message's payload reference stays with the link
// list; a dispatcher that keeps the payload copies the header (or its
// payload_ref). It may call queuelist::send and queue::send_message, but
// must not add or remove links.
using dispatch_fn = std::function<void(msg_context& ctx, const msg_header& m, queue& arriving)>;

class queuelist {
 public:
  // ctx must outlive the list. max_ttl caps the TTL of relayed broadcasts.
  queuelist(msg_context& ctx, dispatch_fn dispatch, int max_ttl);
  // Destroys every link's queue (closing its connection), then `own`.
  ~queuelist();
  queuelist(const queuelist&) = delete;
  queuelist& operator=(const queuelist&) = delete;

  // Appends a newly admitted link. When it is the only link afterwards the
  // forced external address is resolved again. REQUIRES: q non-null.
  void add_link(std::unique_ptr<queue> q);

  // ROUTE_SELF when the GUID is one of this node's broadcasts (in the
  // type's route class), else the index of the first link whose queue has
  // it, else ROUTE_NONE.
  [[nodiscard]] int find_route(uint32_t type, const uint8_t guid[16]) const;

  // Sends m into the mesh. The caller fills type, length, payload and, for a
  // reply, guid (the GUID of the message answered). Sets priority, ttl 96,
  // md5 and for a broadcast a fresh guid (left in m). Replies go to the
  // link the answered broadcast came from; broadcasts to every link; local
  // messages are refused (they go straight to one queue). Logs a level-4
  // line when nothing could be sent. The caller keeps its own payload_ref
  // and may drop it at once. Always returns 0.
  int send(msg_header& m);

  // send() on msgs[0 .. n) in order, with the same effect and bytes; the
  // digests of consecutive routed messages are computed side by side.
  int send_batch(msg_header* msgs, int n);

  // One pass over all links; relay is the `route` setting (relay broadcasts).
  // Without filler, saturated links get no filler traffic in this pass.
  // With a waiter, one look at all link sockets starts the pass: only links
  // found readable are asked to receive, and a link with nothing readable,
  // nothing to send and nothing left to take is passed over (its turn would
  // do nothing). Without one every link receives and is served. With
  // fastlinks, links whose turn was over when this pass queued messages on
  // them send those before the pass ends.
  void run(int relay, bool filler = true, socket_waiter* waiter = nullptr);

  // Fills out with one entry per link socket for a wait between passes:
  // readability unless the link's receive was throttled in the last pass,
  // writability when it holds unsent bytes it was allowed to send. out is
  // cleared first (its capacity is kept, so a reused vector never allocates).
  void wait_entries(std::vector<socket_wait_entry>& out) const;
  // Hands the answer of a wait on wait_entries' set to the next run, which
  // then needs no look of its own (the links have not changed in between).
  void note_wait(const socket_wait_entry* entries, size_t count);
  // Bytes moved on all links and messages taken from them, ever; a pass
  // that changed it did some work.
  uint64_t activity() const;

  int link_count() const { return int(links_.size()); }
  // The queue at a link index, or nullptr outside 0 .. link_count() - 1.
  queue* link(int index) const {
    return index >= 0 && index < int(links_.size()) ? links_[size_t(index)].get() : nullptr;
  }
  queue& own() { return *own_; }
  int max_ttl() const { return max_ttl_; }

  // Routed messages for which no route was found; nothing acts on it.
  uint32_t noroute = 0;
  // Incremented after every run; rotates which link is served first.
  uint32_t rotation = 0;

 private:
  // Serves one link; false when its connection reported dead or closed, or
  // was closed for its silence. readable false: nothing is received from
  // its socket in this turn.
  bool serve(int index, int send_total, int recv_total, int relay, bool filler, bool readable);
  // Whether a link's turn would move no byte and take no message.
  bool idle(int index, bool filler) const;
  // With linktimeout: closes an open link on which nothing has arrived for
  // that long, with a level-4 line; true when it did.
  bool close_if_silent(connection& c);
  void on_received(int index, msg_header& m, int relay);
  // Whether a broadcast may go on from here: hops left, relaying on, and
  // key distribution only when keydistflags relays it.
  bool may_relay(const msg_header& m, int relay) const;
  // A broadcast's time-to-live as far as it can take it from here: above
  // the relay cap it counts as the cap.
  uint8_t hops_left(uint8_t ttl) const;
  // Queues m on every link but the arriving one, its ttl capped and lowered.
  void relay_broadcast(int index, msg_header& m, const char* what);
  // Drops the links marked in closed_, keeping the others in order.
  void remove_closed();
  // The level-5 line of a broadcast this node sent or relayed (what: "sent",
  // "relayed", "relayed again") as `copies` copies.
  void log_broadcast(const char* what, const msg_header& m, int copies);

  msg_context& ctx_;
  dispatch_fn dispatch_;
  int max_ttl_;
  // Admitted links in admission order; a link's position is its index.
  std::vector<std::unique_ptr<queue>> links_;
  std::unique_ptr<queue> own_;
  // Links closed as the second link of a pair, kept (socket closed) so that
  // copies of the broadcasts they carried, arriving on the link that stays,
  // are still known as duplicates. At most RETIRED_MAX, each RETIRED_MS.
  struct retired_link {
    std::unique_ptr<queue> q;
    uint32_t until_ms;
  };
  static constexpr size_t RETIRED_MAX = 4;
  static constexpr uint32_t RETIRED_MS = 10000;
  void retire(std::unique_ptr<queue> q);
  // The retired link whose routetable holds m's GUID, or nullptr.
  queue* retired_holder(const msg_header& m) const;
  std::vector<retired_link> retired_;
  // Per-link rates of the current pass, refreshed before any link is served.
  std::vector<int> send_rates_;
  std::vector<int> recv_rates_;
  // The throttle gates of each link's last turn (bit 0 send, bit 1 receive).
  std::vector<uint8_t> gates_;
  // Messages taken from links that are gone since, so activity() never
  // goes back when a link is dropped.
  uint64_t gone_activity_ = 0;
  // 1 for a link whose connection reported dead or closed during this pass.
  std::vector<uint8_t> closed_;
  // The look at the link sockets that starts a pass, one entry per link;
  // ready_noted_ when it is the answer of the wait just before the pass.
  std::vector<socket_wait_entry> ready_;
  bool ready_noted_ = false;
};
