// Running totals of the messaging layer for the operator's status views:
// messages taken from links by type, relayed, and dropped by reason. Plain
// integers bumped on the main thread; nothing acts on them.
#pragma once
#include <cstdint>

enum drop_reason : int {
  DROP_DUPLICATE,     // a broadcast seen before (or this node's own, echoed)
  DROP_TTL,           // a reply whose time to live ran out
  DROP_NO_ROUTE,      // a reply nobody asked for
  DROP_NOT_RELAYED,   // key distribution replies while relaying them is off
  DROP_BAD_MESSAGE,   // bad header or digest; the link is dropped with it
  DROP_QUEUE_FULL,    // a link's queue was full
  DROP_REASONS
};

// Short lower-case name of a reason ("duplicate", ...), for labels.
const char* drop_reason_name(int reason);

struct msg_counters {
  // By the low byte of the type; every type the node knows is below 256.
  uint64_t received[256] = {};
  uint64_t relayed = 0;
  // Of those, later copies of a broadcast relayed once more because they
  // had more hops left than any copy before them (relayhigherttl).
  uint64_t relayed_again = 0;
  uint64_t dropped[DROP_REASONS] = {};
};
