// The address book: dialable addresses this node heard of in pings (address,
// port, nick) and in node entries answering its user search (nick, client
// id), with the outcome of its own dials to them. Autoconnect picks from it;
// nothing else dials it. Kept in memory on every node, and in a file beside
// the profile (one entry a line) when autoconnect is on.
//
// File line: ADDRESS:PORT HEARD LINKED FAILURES RESULT CLIENTID KEY NICK
// (seconds since 1970, 0 for never; RESULT one of new linked refused
// unreachable self; CLIENTID 32 and KEY 40 upper-case hex digits or "-";
// NICK with bytes outside '!'..'~' and '%' written as %XX, "-" when empty).
// Lines starting with '#' are comments. Main thread only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct net_context;
class C_Log;
class file_system;

inline constexpr size_t ADDRESS_BOOK_MAX = 1000;
inline constexpr const char* ADDRESS_BOOK_FILE = "addresses.txt";

enum book_result : uint8_t {
  BOOK_NEW = 0,       // never dialled
  BOOK_LINKED,        // the last dial was admitted
  BOOK_REFUSED,       // the last dial reached a node that refused it (untrusted key, handshake, admission)
  BOOK_UNREACHABLE,   // the last dial found nothing listening
  BOOK_SELF,          // it led to this node itself
};

struct book_entry {
  uint32_t ip = 0;       // network order
  uint16_t port = 0;
  uint8_t result = BOOK_NEW;
  uint8_t failures = 0;  // dials in a row that failed, at most 30
  uint32_t heard = 0;    // seconds since 1970
  uint32_t linked = 0;   // seconds since 1970 of the last admitted dial, 0 never
  bool has_client_id = false;
  bool has_key = false;
  // Runtime only: a dial is due again from this ms tick on (when waiting).
  bool waiting = false;
  uint32_t next_attempt = 0;
  uint8_t client_id[16] = {};
  uint8_t key[20] = {};  // key hash of the node a dial led to
  char nick[32] = {};    // at most 31 bytes, zero-terminated
};

struct address_book {
  std::vector<book_entry> entries;
  bool dirty = false;  // changed since the last save or load
};

// Whether an address heard from a peer may go into the book: never 0.0.0.0/8,
// loopback, multicast or reserved (224.0.0.0 and up), port 0, or this node's
// own address (its external address or an interface address, with its
// listening port); private ranges and link-local only with allow_private.
[[nodiscard]] bool address_book_acceptable(net_context& ctx, uint32_t ip, uint16_t port, bool allow_private);

// The entry for ip:port, or null.
book_entry* address_book_find(address_book& b, uint32_t ip, uint16_t port);

// The entry for ip:port, added when new (dropping the entry heard longest
// ago when the book is full), its heard time set to now. Never null.
book_entry& address_book_put(address_book& b, uint32_t ip, uint16_t port, uint32_t now);

// A ping's announcement: learned when acceptable, with the nick.
void address_book_heard_ping(net_context& ctx, uint32_t ip, uint16_t port, const std::string& nick);
// A node entry answering this node's user search: the client id goes to the
// entries with that (non-empty) nick, which count as heard now.
void address_book_heard_node(net_context& ctx, const std::string& nick, const uint8_t client_id[16]);

// The book as file text, entries in book order.
std::string address_book_encode(const address_book& b);
// Replaces the book with the entries of text; a damaged line is skipped with
// a level-3 line naming `where` and the line number. At most ADDRESS_BOOK_MAX
// entries are kept; repeated addresses keep the first.
void address_book_decode(const std::string& text, address_book& b, C_Log& log, const std::string& where);

// Reads the book from path; a missing file is an empty book.
void address_book_load(net_context& ctx, const std::string& path);
// Writes the book whole to path (owner-only; temporary, sync, rename through
// ctx.fs). A failure gets a level-3 line and the old file stays. 0 or errno.
int address_book_save(net_context& ctx, const std::string& path);
