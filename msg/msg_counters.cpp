/*
 * Maps a drop reason to a constant label; DROP_REASONS itself and values outside the enum give
 * "unknown".
 */
#include "msg/msg_counters.h"

const char* drop_reason_name(int reason) {
  switch (reason) {
    case DROP_DUPLICATE: return "duplicate";
    case DROP_TTL: return "ttl";
    case DROP_NO_ROUTE: return "no_route";
    case DROP_NOT_RELAYED: return "not_relayed";
    case DROP_BAD_MESSAGE: return "bad_message";
    case DROP_QUEUE_FULL: return "queue_full";
    default: return "unknown";
  }
}
