// Running totals of the links layer for the operator's status views: bytes
// moved on every link (also those long closed) and refused links by
// reason. Plain integers bumped on the main thread; nothing acts on them.
#pragma once
#include <cstdint>

enum refuse_reason : int {
  REFUSE_IP_LIST,        // incoming address denied by the access list
  REFUSE_HEAVY_LOAD,     // too many links waiting for admission
  REFUSE_ACCESS_LIST,    // outgoing address denied by the access list
  REFUSE_CONNECT,        // connect or handshake failed (and our own dials refused by key)
  REFUSE_AUTH,           // wrong link check value (network password)
  REFUSE_LIMIT_SAME_KEY, // limit_in_cons_ho
  REFUSE_LIMIT_TOTAL,    // limit_in_cons
  REFUSE_UNTRUSTED_KEY,  // incoming link named a key this node does not trust
  REFUSE_REASONS
};

// Short lower-case name of a reason ("ip_list", ...), for labels.
const char* refuse_reason_name(int reason);

struct net_counters {
  uint64_t bytes_sent = 0;
  uint64_t bytes_recv = 0;
  uint64_t links_admitted = 0;
  uint64_t refused[REFUSE_REASONS] = {};
};
