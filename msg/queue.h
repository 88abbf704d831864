// The per-link message queue: outgoing messages in priority order turned
// into whole 8-byte blocks of the connection's send stream, incoming blocks
// cut back into verified messages, filler traffic on saturated links, and
// the GUIDs of the broadcasts that arrived on this link.
#pragma once
#include <cstdint>
#include <memory>

#include "msg/header.h"
#include "msg/routetable.h"

class connection;
struct msg_context;

enum : int {
  QUEUE_LINK_CAPACITY = 256,   // capacity of a link's queue
  QUEUE_ROUTETABLE_SIZE = 8192,
  QUEUE_THROTTLE_SATURATE = 0x20,  // throttleflag: honour a peer's saturation request
  // Complete messages a fast link reads ahead of get_message, so that their
  // digests are checked side by side (a multiple of MD5_MANY_LANES).
  QUEUE_RX_AHEAD = 6,
};

class queue {
 public:
  // A queue of `capacity` entries (>= 1) with three routetables of
  // `routetable_size` GUIDs. conn may be null (the link list's own queue,
  // used only for its routetables). ctx must outlive the queue.
  queue(msg_context& ctx, int capacity, std::unique_ptr<connection> conn, int routetable_size);
  // Releases every queued payload and the one being received, then closes
  // and destroys the connection.
  ~queue();
  queue(const queue&) = delete;
  queue& operator=(const queue&) = delete;

  // Queues m by its priority behind all entries of equal or lower value,
  // never ahead of the message in transmission. A full queue drops its last
  // entry for a more urgent message, or refuses m when m would be last;
  // both count an overflow. Shares m's payload (one more reference).
  // A message whose payload holds fewer than `length` bytes is refused with
  // a level-3 line, since sending it would read past the buffer.
  // Always returns 0.
  int send_message(const msg_header& m);

  // receive: reads at most one header and as much payload as the connection
  // has, verifying the digest once complete. Bad headers and digests log a
  // level-4 line and abort the connection; nothing more is read from it.
  // With fastlinks it reads up to QUEUE_RX_AHEAD complete messages at once
  // and checks their digests together; get_message hands them out in stream
  // order, and a fault among them is reported (and the link aborted) only
  // once the messages before it have been taken, as when read one by one.
  // !receive: moves queued messages into the connection's send ring within
  // connection::send_space, in whole 8-byte blocks, and adds filler traffic
  // on a saturated link unless filler is false.
  void run(bool receive, bool filler = true);

  // Hands over a verified complete message (with its payload reference) and
  // clears the receive slot; false when none is complete.
  bool get_message(msg_header& out);

  // Remembers a broadcast's GUID in the routetable of its type's route
  // class, with the time-to-live it arrived with (routetable::insert).
  void add_route(uint32_t type, const uint8_t guid[16], uint8_t ttl = 0);
  [[nodiscard]] bool has_route(uint32_t type, const uint8_t guid[16]) const;
  // routetable::raise_ttl in the type's route class.
  bool raise_route_ttl(uint32_t type, const uint8_t guid[16], uint8_t ttl);

  connection* conn() const { return conn_.get(); }
  // Tells this link apart from every other link the node ever held, which
  // an address (reused after a link goes) cannot; never 0.
  uint64_t serial() const { return serial_; }
  int count() const { return count_; }
  // Bytes the queued messages still put on the link (headers and padded
  // payloads, less what of the first is already written).
  [[nodiscard]] int queued_bytes() const;
  int capacity() const { return capacity_; }
  // Entry i in sending order (0 <= i < count()).
  const msg_header& entry(int i) const { return entries_[slot(i)]; }
  // -1 when idle, else payload bytes of entry(0) written so far.
  int send_pos() const { return send_pos_; }
  // -1 while waiting for a header, else payload bytes received so far.
  int rx_pos() const { return rx_pos_; }
  // Complete messages read ahead and not yet taken by get_message.
  int rx_ahead() const { return ahead_count_ - ahead_next_; }
  // Whether a receive run and get_message could take a message or bytes
  // from what the connection already holds.
  [[nodiscard]] bool rx_waiting() const;
  const routetable& routes(int route_class) const { return *routes_[route_class]; }

  // Messages taken from the link, messages queued, full-queue attempts.
  // Nothing acts on them.
  uint32_t received = 0;
  uint32_t enqueued = 0;
  uint32_t overflows = 0;

 private:
  void receive_step();
  // Reads into rx_ what the connection has of the next message; an RX_ value.
  int read_message();
  // Fills ahead_ with complete messages and checks their digests together.
  void receive_ahead();
  // Logs and counts a fault of rx_ (an RX_ value), then aborts the link.
  void fail(int fault);
  void transmit_step(bool filler);
  // Queues one filler of b random bytes; false when the generator is unseeded.
  bool queue_filler(int b);
  void abort_link();
  void remove_first();

  // Array index of the entry at queue position i (0 <= i < capacity_).
  int slot(int i) const { return head_ + i < capacity_ ? head_ + i : head_ + i - capacity_; }
  msg_header& at(int i) { return entries_[slot(i)]; }

  msg_context& ctx_;
  uint64_t serial_;
  std::unique_ptr<connection> conn_;
  // A ring of capacity_ entries starting at head_, so taking the first
  // entry moves nothing; queuing moves only the entries behind the new one.
  std::unique_ptr<msg_header[]> entries_;
  int capacity_;
  int head_ = 0;
  int count_ = 0;
  std::unique_ptr<routetable> routes_[MSG_ROUTE_CLASSES];
  int send_pos_ = -1;
  msg_header rx_;
  int rx_pos_ = -1;
  bool rx_complete_ = false;
  // Messages read ahead, verified: ahead_[ahead_next_ .. ahead_count_) are
  // still to be taken. rx_fault_ (an RX_ value, 0 for none) is the fault of
  // the message behind them, held in rx_ and reported once they are taken.
  msg_header ahead_[QUEUE_RX_AHEAD];
  int ahead_count_ = 0;
  int ahead_next_ = 0;
  int rx_fault_ = 0;
  // Set once the connection was aborted for a protocol fault: the stream is
  // out of step from there on, so nothing further is parsed from it.
  bool aborted_ = false;
};
