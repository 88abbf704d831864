// One TCP link to a peer node: a non-blocking socket, a 32 KB receive ring
// and a 32 KB send ring, the progress of the link handshake and the
// Blowfish-encrypted byte stream that follows it. It knows nothing of
// messages: the layer above writes whole 8-byte blocks with send_bytes and
// reads decrypted blocks with recv_bytes. Everything is driven by polling
// run() once per pass of the main loop.
//
// Lifetime: the node context passed at construction (clock, log, random
// generator, keys, network cipher, profile) and the resolver given to
// open_outgoing must outlive the connection. The object holds both rings
// inline (about 70 KB), so owners keep it on the heap (std::unique_ptr);
// nothing is allocated while a link runs. Main thread only.
#pragma once
#include <cstdint>

#include "crypto/blowfish.h"
#include "crypto/rsa.h"
#include "net/ring.h"
#include "platform/socket.h"

struct net_context;
class C_NameResolver;

// connection::state values.
constexpr int32_t CONN_DEAD = 0;        // nothing more happens; the owner destroys the link
constexpr int32_t CONN_RESOLVING = 1;   // outgoing: waiting for the address, then connecting
constexpr int32_t CONN_CONNECTING = 2;  // outgoing: connect in progress
constexpr int32_t CONN_OPEN = 3;        // connected: handshake, then encrypted stream
constexpr int32_t CONN_CLOSING = 5;     // flushing tx_ring, then closed
constexpr int32_t CONN_CLOSED = 6;
constexpr int32_t CONN_DENIED = 7;      // outgoing link refused by the access list

// connection::run results.
constexpr int RUN_DEAD = 0;        // dead (also: no socket)
constexpr int RUN_RESOLVING = 1;   // still resolving
constexpr int RUN_CONNECTING = 2;  // still connecting
constexpr int RUN_BUSY = 3;        // open; a limit was reached, more may be waiting
constexpr int RUN_IDLE = 4;        // open
constexpr int RUN_CLOSING = 5;     // closing, bytes still to send
constexpr int RUN_CLOSED = 6;      // closed, or a send failed
constexpr int RUN_DENIED = 7;      // denied by the access list

// connection::close_reason values: why a link ended, set where it ends
// (the first reason stands; reset() clears it). The log lines stay as they
// are; code that must explain a failure reads this instead of the log.
enum : int32_t {
  CLOSE_NONE = 0,              // not ended
  CLOSE_LOCAL = 1,             // closed by its owner (shutdown, a layer above)
  CLOSE_NO_SOCKET = 2,         // no usable socket could be made
  CLOSE_CANNOT_RESOLVE = 3,    // the host name did not resolve
  CLOSE_ACCESS_LIST = 4,       // refused by this node's access list
  CLOSE_CANNOT_CONNECT = 5,    // connect failed: refused, unreachable
  CLOSE_TIMEOUT = 6,           // the handshake did not finish within its limit
  CLOSE_PEER_CLOSED = 7,       // the peer closed or reset the link
  CLOSE_IO_ERROR = 8,          // a send or receive failed otherwise
  CLOSE_UNTRUSTED_KEY = 9,     // the peer named a key this node does not trust
  CLOSE_HANDSHAKE_FAILED = 10, // the peer's hello or session block did not check out
  CLOSE_NETWORK_MISMATCH = 11, // another network name or stealth setting (check value, stealth MAC)
  CLOSE_LIMITER = 12,          // the incoming-link limits
  CLOSE_BUSY = 13,             // no room among the pending links
  CLOSE_PROTOCOL_ERROR = 14,   // a bad message header or digest on the stream
  CLOSE_SILENT = 15,           // nothing arrived for linktimeout seconds
  CLOSE_REPLACED = 16,         // stale, and its peer's key dialled in again (replacestale)
};
// A short lower-case name of a close reason ("peer closed"); "unknown"
// for other values.
const char* close_reason_name(int32_t reason);

// hs_flags bits.
constexpr uint32_t HS_HELLO_RECEIVED = 0x01;     // peer hello arrived, on_hello ran
constexpr uint32_t HS_HELLO_SENT = 0x02;         // own hello and own pad1 sent
constexpr uint32_t HS_PAD1_SKIPPED = 0x04;       // peer pad1 arrived and skipped
constexpr uint32_t HS_KEYBLOCK_RECEIVED = 0x08;  // peer session block arrived, on_session_block ran
constexpr uint32_t HS_HANDSHAKE_SENT = 0x10;     // whole own handshake sent
constexpr uint32_t HS_STREAM_ENCRYPTED = 0x20;   // stream switched to cipher_session

// Fixed handshake sizes (bytes).
constexpr int HS_HELLO_LEN = 40;          // R (16) + encrypted key hash and 4 random bytes (24)
constexpr int HS_SESSION_BLOCK_LEN = 512;
constexpr int HS_BASE_LEN = HS_HELLO_LEN + HS_SESSION_BLOCK_LEN;  // 552
constexpr int HS_MAC_LEN = 16;            // fast MAC, stealth mode only

// The handshake may last this long (ms) before the link is dead.
constexpr uint32_t CONN_HANDSHAKE_LIMIT_MS = 20000;

constexpr uint16_t IPV4_FAMILY = 2;  // the family value of an IPv4 socket address

// An IPv4 socket address as the link keeps it.
struct ipv4_sockaddr {
  uint16_t family = 0;
  uint16_t port = 0;     // network byte order (bytes in memory big-endian)
  uint32_t address = 0;  // network byte order
};
// An IPv4 socket address from an address (network order) and a port in host order.
ipv4_sockaddr make_ipv4_sockaddr(uint32_t address, uint16_t host_port);
// The host-order value of ipv4_sockaddr::port.
uint16_t ipv4_port_host(const ipv4_sockaddr& a);

// One entry of the rate sample ring.
struct rate_sample {
  uint32_t tick = 0;  // ms
  uint32_t total_sent = 0;
  uint32_t total_recv = 0;
};
constexpr int RATE_SAMPLES = 30;
constexpr uint32_t RATE_SAMPLE_MIN_MS = 100;

class connection {
 public:
  explicit connection(net_context& ctx);
  // Runs destroy().
  ~connection();
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  // --- construction and teardown ---

  // Takes a socket accepted by the listener; peer is its address or null.
  // remote_port 0, state CONN_OPEN, sends nothing until the peer's hello
  // has been accepted.
  void open_incoming(socket_handle sock, const ipv4_sockaddr* peer);
  // An outgoing link to host (dotted address or name, at most 255
  // characters kept) and port (host order). resolver may be null (names
  // then fail). State CONN_RESOLVING, or CONN_DEAD when no socket could be
  // made ("connection: call to socket() failed: %d.").
  void open_outgoing(const char* host, uint16_t port, C_NameResolver* resolver);
  // Clears the stream counters, rate samples and rings and writes a fresh
  // hello (prepare_hello); start_tick = now.
  void reset();
  // Shuts the socket down and closes it (when there is one), wipes the three
  // ciphers and the session material. Safe to call more than once.
  void destroy();
  // RESOLVING/CONNECTING -> CLOSED; DEAD/CLOSED stay; others -> CLOSED when
  // immediate, else CLOSING (flush tx_ring first). Records reason unless
  // one is recorded already.
  void close(bool immediate, int32_t reason = CLOSE_LOCAL);
  // Records why the link ended, unless a reason is recorded already.
  void set_close_reason(int32_t reason) {
    if (close_reason == CLOSE_NONE) close_reason = reason;
  }

  // --- running ---

  // Resolves and connects, moves at most max_recv / max_send bytes between
  // socket and rings (below 0 or above 32768 means 32768; 0 suppresses that
  // direction), advances the handshake and switches to encryption. Returns
  // a RUN_ value.
  [[nodiscard]] int run(int max_recv, int max_send);

  // --- stream ---

  // The most the send ring may hold: min(peer_max_chunk, conspeed_chunk).
  [[nodiscard]] int send_window() const;
  // send_window - tx_pending, at least 0, rounded down to a multiple of 8.
  [[nodiscard]] int send_space() const;
  // Queues len bytes behind what is pending; in stage 4 they are encrypted
  // as they are queued, before that they wait in the clear behind the
  // reserved handshake space and are encrypted at the switch. Returns 0, or
  // -1 (nothing queued) when len is negative or more than the ring's free
  // part. In stage 4 len should be a multiple of 8.
  int send_bytes(const uint8_t* data, int len);
  // In stage 4: rx_unread rounded down to a multiple of 8; else 0.
  [[nodiscard]] int bytes_readable() const;
  // Takes min(len, rx_unread) bytes into buf and decrypts them there;
  // returns the count, or -1 before stage 4 (nothing taken). Ask for
  // multiples of 8, at most bytes_readable().
  int recv_bytes(uint8_t* buf, int len);
  // Cumulative-chaining pass with cipher_session over whole blocks; a
  // length that is not a multiple of 8 logs at level 2 and leaves the tail.
  void encrypt_buffer(uint8_t* data, int len);
  void decrypt_buffer(uint8_t* data, int len);
  // Queues own pad3 (rounded down to 8) random bytes; once, at the switch.
  void send_random_padding();
  // Takes and discards the peer's pad3 (rounded down to 8) when that much
  // is readable; true when done.
  bool skip_peer_padding();

  // --- other ---

  // Recomputes send_rate and recv_rate (bytes/s) over the sample ring and
  // stores them in the outputs when given; records a sample at most every
  // 100 ms.
  void update_rates(int32_t* send_rate_out, int32_t* recv_rate_out);
  // IPv4 address (network order) of the local end, 0 without a socket or on error.
  [[nodiscard]] uint32_t local_address() const;
  // 1..4 from hs_flags; 4 is the established link.
  [[nodiscard]] int handshake_stage() const;
  // Milliseconds since bytes last arrived (since the last reset before any).
  [[nodiscard]] uint32_t silent_ms() const;

  // Own hello length (40 + own pad1) and own handshake length
  // (552 + own pad1 + own pad2 + mac_len).
  int own_hello_len() const { return HS_HELLO_LEN + own_pad1; }
  int own_handshake_len() const { return HS_BASE_LEN + own_pad1 + own_pad2 + mac_len; }

  // --- handshake steps (handshake.cpp), called at fixed points of run ---
  void prepare_hello();
  void on_hello();
  void on_session_block();

  // --- fields; other layers read them ---
  net_context& ctx;
  socket_handle sock;               // no socket: !sock.valid()
  uint16_t remote_port = 0;         // peer port of an outgoing link, 0 for incoming
  uint8_t rx_ring[RING_SIZE];       // received bytes
  uint8_t tx_ring[RING_SIZE];       // bytes to send
  int32_t rx_wpos = 0;              // next write position; during the handshake = bytes received
  int32_t rx_unread = 0;            // bytes not yet taken, ending at rx_wpos
  int32_t tx_pos = 0;               // position of the next byte to send
  int32_t tx_pending = 0;           // bytes not yet sent from tx_pos
  int32_t peer_max_chunk = 2048;    // send window granted by the peer
  uint32_t peer_link_flags = 0;     // flags from the peer's link settings
  int32_t send_rate = 0;            // bytes/s, from update_rates
  int32_t recv_rate = 0;
  uint32_t total_sent = 0;          // since the last reset
  uint32_t total_recv = 0;
  ipv4_sockaddr remote_addr;        // peer address; IPV4_NONE while unresolved
  char host[256] = {};              // outgoing: host text; incoming: empty
  C_NameResolver* resolver = nullptr;
  int32_t state = CONN_DEAD;
  int32_t close_reason = CLOSE_NONE;  // a CLOSE_ value once the link ended
  rate_sample rate_samples[RATE_SAMPLES];
  int32_t rate_pos = 0;             // oldest sample
  uint32_t start_tick = 0;          // ms tick of the last reset
  uint32_t last_recv_tick = 0;      // ms tick of the last bytes received (start_tick before any)
  uint32_t hs_flags = 0;
  uint8_t may_send = 0;
  // Session material: own X (64) then a copy of the peer's R (16), 80
  // bytes in one piece so they are zeroed together.
  uint8_t session_random[64] = {};
  uint8_t peer_hello_random[16] = {};
  uint8_t hello_random[16] = {};    // own R
  int32_t own_pad1 = 0, own_pad2 = 0, own_pad3 = 0;
  int32_t peer_pad1 = 0, peer_pad2 = 0, peer_pad3 = 0;
  int32_t mac_len = 0;              // 16 in stealth mode
  C_Blowfish cipher_session;
  C_Blowfish cipher_own_hello;
  C_Blowfish cipher_peer_hello;
  uint8_t peer_key_hash[24] = {};   // first 20: the key_hash the peer named
  rsa_public_key peer_public_key;
  uint8_t ext_ip_noted = 0;
  uint32_t dial_tag = 0;            // non-zero: dialled for the persistent-link entry with this tag
  // Closed as the second link of a pair: the link list keeps the GUIDs of
  // the broadcasts that came over it for a while after it is gone.
  bool keep_routes_on_close = false;

 private:
  // Whether this link's handshake runs in stealth mode: fixed when the hello
  // is prepared, so a profile reload mid-handshake cannot mix the two.
  bool stealth_link() const { return mac_len != 0; }
  void clear_handshake();
  void wipe_session_material();
  // Gives a new socket the profile's user time-out (linkusertimeout), so a
  // peer that vanished without a reset is noticed once data stays
  // unacknowledged that long; best effort.
  void apply_user_timeout();
  // state = CONN_DEAD with the reason.
  void die(int32_t reason) {
    state = CONN_DEAD;
    set_close_reason(reason);
  }
  int run_resolving();
  int run_send(int max_send, bool& full);
  int run_recv(int max_recv, bool& full);
  void run_handshake_steps();
  void switch_to_encryption();
  // Cipher pass over a ring range in place (blocks may straddle the wrap),
  // logging like encrypt_buffer for a length that is not a multiple of 8.
  void encrypt_ring(int pos, int len);
};
