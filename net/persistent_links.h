// Persistent links: the `connectto` list of host[:port] entries the node
// keeps one admitted link to each. Each entry is dialled through the same
// path as any outgoing link (open_outgoing, check value, pending list,
// handshake, admission) and dialled again with jittered exponential backoff
// when it fails or its link is lost.
//
// One link per pair: of several links between this node and the key an
// entry leads to, the one dialled by the node whose key hash is smaller is
// kept and the others are closed. Both ends reach the same choice from what
// they see, and an entry counts as linked by any link to its key, so the
// side whose link was closed does not dial again. Main thread only.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct net_context;
struct random_state;
class connection;

constexpr uint16_t CONNECTTO_DEFAULT_PORT = 1337;
// Backoff: 1 s doubling up to 300 s, each delay scaled by a random factor in
// [0.8, 1.2]; a link up for 60 s clears its entry's failures.
constexpr uint32_t CONNECTTO_BACKOFF_FIRST_MS = 1000;
constexpr uint32_t CONNECTTO_BACKOFF_MAX_MS = 300000;
constexpr uint32_t CONNECTTO_STABLE_MS = 60000;
constexpr int CONNECTTO_JITTER_PERCENT = 20;

struct connectto_target {
  std::string host;  // dotted address or name, at most 255 characters
  uint16_t port = CONNECTTO_DEFAULT_PORT;
  std::string text() const { return host + ":" + std::to_string(port); }
};

// Splits a `connectto` value at ';' into targets (blanks around entries
// ignored, empty entries skipped, repeated entries kept once). Entries that
// are not host[:port] with a port of 1..65535 go to `bad` as written.
void parse_connectto(const std::string& value, std::vector<connectto_target>& out, std::vector<std::string>& bad);

// What is wrong with one entry that parse_connectto put into `bad`: one of
// the texts below; null for a good entry.
inline constexpr const char* CONNECTTO_BAD_PORT = "the port must be a number from 1 to 65535";
inline constexpr const char* CONNECTTO_BAD_HOST = "expected host or host:port";
const char* connectto_entry_fault(const std::string& entry);

// The delay before the next attempt after `failures` failures in a row
// (at least 1): the base delay with the jitter drawn from rng. An unseeded
// generator leaves the base delay.
uint32_t connectto_backoff_ms(int failures, random_state& rng);

struct persistent_entry {
  connectto_target target;
  std::string name;       // target.text(), for log lines and matching on reload
  uint32_t tag = 0;       // connection::dial_tag of the links dialled for it
  bool key_known = false; // the key of the node it led to, from its last admitted link
  uint8_t key[20] = {};
  bool self = false;      // it led to this node itself: not dialled again
  bool linked = false;    // some admitted link to `key` is up
  uint32_t linked_since = 0;  // ms tick
  bool dialling = false;  // a link dialled for it is pending
  const char* dial_phase = "";  // where the pending link was last seen, for the failure line
  int failures = 0;
  uint32_t next_attempt = 0;  // ms tick; due when the entry is neither linked nor dialling
  // Picked from the address book by autoconnect: dialled once, never retried
  // here; when its dial fails or its link is lost it is marked ended (and
  // lost, when it had been linked) for autoconnect to remove.
  bool learned = false;
  bool ended = false;
  bool lost = false;
  uint32_t up_ms = 0;  // how long the lost link was up
  uint32_t learned_ip = 0;  // network order, of the book entry it came from
  bool reported = false;    // its link's coming up was written to the book
};

struct persistent_links {
  std::vector<persistent_entry> entries;
  uint32_t next_tag = 1;
};

// Applies a (new) `connectto` value: unchanged entries keep their state,
// links dialled for removed entries are closed, new entries are due at once.
// Bad entries are logged and skipped. Learned entries stay as they are.
void persistent_links_configure(net_context& ctx, persistent_links& pl, const std::string& value);

// Admission's last question: false for a link to an entry's key that the
// one-link rule would close at once because a preferred link is already up,
// so it never carries (and forgets the routes of) any traffic.
bool persistent_links_admits(net_context& ctx, persistent_links& pl, const connection& c);

// One tick, after admission: notes links that came up or were lost, closes
// duplicate links to an entry's key and dials the entries that are due.
void persistent_links_step(net_context& ctx, persistent_links& pl);
