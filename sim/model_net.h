// A model of the Internet between in-process nodes: every node's sockets
// come from here (socket_maker), and the bytes one writes reach its peer
// as a TCP stream would, in order and whole, after the link's delay, its
// jitter, the time its bandwidth takes and, for a lost segment, a
// retransmission time-out. Loss is modelled only as that delay: the links
// are streams, so the node never sees a packet go missing. Connects take a
// round trip and are refused by a host that is down or across a partition;
// links across a new partition and those of a host that goes down are
// reset. Everything runs on the simulation's thread and clock.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

#include "platform/socket.h"
#include "platform/socket_wait.h"
#include "sim/sim_clock.h"
#include "sim/sim_events.h"

// One direction of a link.
struct link_shape {
  uint32_t delay_us = 20000;   // one way
  uint32_t jitter_us = 0;      // each segment's delay is drawn from delay +- jitter (uniform)
  double loss = 0.0;           // chance that a segment is lost and sent again, 0..1
  uint64_t bytes_per_s = 0;    // 0: no limit
};

// The send and receive buffers of one connection together: what a writer
// may have on its way and unread before send would block.
inline constexpr size_t MODEL_WINDOW_BYTES = 256 * 1024;
// Bytes of one segment, for the chance that a write loses one.
inline constexpr size_t MODEL_SEGMENT_BYTES = 1448;
// The shortest retransmission time-out (Linux's).
inline constexpr uint32_t MODEL_MIN_RTO_US = 200000;
inline constexpr int MODEL_ECONNREFUSED = 111;
inline constexpr int MODEL_ECONNRESET = 104;
inline constexpr int MODEL_EPIPE = 32;
inline constexpr int MODEL_EADDRINUSE = 98;

class model_net;

// The nodes' look at their link sockets: the system's poll knows nothing of
// model sockets, so readiness comes from each handle. It never blocks: the
// simulated time moves only between the nodes' ticks.
class model_socket_waiter final : public socket_waiter {
 public:
  int wait(socket_wait_entry* entries, size_t count, uint32_t timeout_ms) override;
};

class model_endpoint final : public socket_model {
 public:
  model_endpoint(model_net& net, uint32_t id, int host) : net_(net), id_(id), host_(host) {}
  int close() override;
  int set_nonblocking() override { return 0; }
  int set_reuse_address() override { return 0; }
  int set_nodelay() override { return 0; }
  int set_user_timeout(uint32_t ms) override {
    user_timeout_ms_ = ms;
    return 0;
  }
  int user_timeout(uint32_t& ms) const override {
    ms = user_timeout_ms_;
    return 0;
  }
  int bind_any(uint16_t port) override;
  int bind_address(uint32_t, uint16_t port) override { return bind_any(port); }
  int listen(int backlog) override;
  accept_result accept() override;
  connect_result connect(uint32_t address, uint16_t port) override;
  poll_connect_result poll_connect() override;
  bool readable() override;
  io_result send(const void* data, size_t len) override { return send2(data, len, nullptr, 0); }
  io_result recv(void* data, size_t len) override { return recv2(data, len, nullptr, 0); }
  io_result send2(const void* a, size_t a_len, const void* b, size_t b_len) override;
  io_result recv2(void* a, size_t a_len, void* b, size_t b_len) override;
  int shutdown_both() override;
  int local_address(uint32_t& address, uint16_t& port) const override;
  int peer_address(uint32_t& address, uint16_t& port) const override;

 private:
  friend class model_net;
  enum state_t { FRESH, LISTENING, CONNECTING, CONNECTED, REFUSED, RESET };
  struct segment {
    uint64_t at_us;
    uint32_t len;
    bool fin;
  };
  model_net& net_;
  uint32_t id_;
  int host_;
  state_t state_ = FRESH;
  uint32_t user_timeout_ms_ = 0;
  uint16_t local_port_ = 0;
  uint32_t peer_addr_ = 0;
  uint16_t peer_port_ = 0;
  int64_t peer_ = -1;  // the other end's id, -1 for none
  // Bytes towards this end: buf_[head_, head_ + ready_) can be read, the
  // rest is on its way in segments_, in order.
  std::vector<uint8_t> buf_;
  size_t head_ = 0;
  size_t ready_ = 0;
  std::deque<segment> segments_;
  bool fin_in_ = false;   // the peer's end of stream arrived
  bool fin_out_ = false;  // this end has sent its end of stream
  bool blocked_ = false;  // a send found the window full: wake the host when it opens
  // This end's sending direction.
  link_shape out_;
  uint64_t busy_until_us_ = 0;  // the link is still serialising earlier bytes
  uint64_t last_at_us_ = 0;     // arrival of the last segment sent: the stream stays in order
  // A listener's connections waiting for accept, by endpoint id.
  std::deque<uint32_t> backlog_;
  int backlog_max_ = 0;
};

class model_net {
 public:
  model_net(sim_clock& clock, sim_events& events, uint64_t seed);
  ~model_net();
  model_net(const model_net&) = delete;
  model_net& operator=(const model_net&) = delete;

  // A host of the given address (network order); its index names it.
  int add_host(uint32_t address);
  socket_maker& maker(int host);
  uint32_t address_of(int host) const { return hosts_[size_t(host)].address; }
  // A host that goes down resets every connection it has, and refuses
  // connects until it is up again.
  void set_host_up(int host, bool up);
  bool host_up(int host) const { return hosts_[size_t(host)].up; }
  // Hosts on different sides cannot reach each other: connections across
  // are reset at once and connects across refused. All on side 0 heals.
  void set_side(int host, int side);

  // The shape of a new connection's two directions, from the dialling host
  // to the listening one and back. Unset: 20 ms each way, nothing else.
  std::function<void(int from, int to, link_shape& there, link_shape& back)> shape;
  // Something arrived for host at the current time (data, a connection, a
  // window that opened); the scheduler ticks it.
  std::function<void(int host, uint64_t at_us)> wake;

  // Runs one network event (the kinds below EV_TICK).
  void handle(const sim_event& e);

  // Calls that moved something for a host (bytes, connections): a host
  // whose count moved in its tick has more to do soon.
  uint64_t activity(int host) const { return hosts_[size_t(host)].activity; }
  uint64_t bytes_delivered() const { return bytes_delivered_; }
  size_t endpoints_open() const { return open_; }

 private:
  friend class model_endpoint;
  struct host_maker final : socket_maker {
    host_maker(model_net& n, int h) : net(n), host(h) {}
    int create_tcp(socket_handle& out) override;
    model_net& net;
    int host;
  };
  struct host_state {
    uint32_t address;
    bool up = true;
    int side = 0;
    uint64_t activity = 0;
    uint16_t next_port = 40000;
    std::unique_ptr<host_maker> maker;
    std::vector<uint32_t> endpoints;  // ids of its live endpoints (listeners too)
  };

  model_endpoint* get(int64_t id) const;
  model_endpoint* make_endpoint(int host);
  void release(model_endpoint& e);
  int host_by_address(uint32_t address) const;
  model_endpoint* find_listener(int host, uint16_t port) const;
  bool reachable(int a, int b) const;
  // Queues len bytes (already appended to the peer's buffer) or an end of
  // stream from e towards its peer.
  void transmit(model_endpoint& e, model_endpoint& to, size_t len, bool fin);
  uint64_t draw_delay(const link_shape& s);
  // Resets e now and its peer when the reset arrives.
  void reset_pair(model_endpoint& e);
  void reset_now(model_endpoint& e);
  void note(int host) { hosts_[size_t(host)].activity++; }
  void forget(int host, uint32_t id);

  sim_clock& clock_;
  sim_events& events_;
  std::mt19937_64 rng_;
  std::vector<host_state> hosts_;
  std::unordered_map<uint32_t, int> by_address_;
  std::vector<std::unique_ptr<model_endpoint>> endpoints_;
  uint64_t bytes_delivered_ = 0;
  size_t open_ = 0;
};
