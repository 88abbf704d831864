/*
 * Turns a refuse_reason into a fixed label; a value outside the listed cases, REFUSE_REASONS
 * included, comes back as "unknown", so the result is never null.
 */
#include "net/net_counters.h"

const char* refuse_reason_name(int reason) {
  switch (reason) {
    case REFUSE_IP_LIST: return "ip_list";
    case REFUSE_HEAVY_LOAD: return "heavy_load";
    case REFUSE_ACCESS_LIST: return "access_list";
    case REFUSE_CONNECT: return "connect_failed";
    case REFUSE_AUTH: return "auth_failed";
    case REFUSE_LIMIT_SAME_KEY: return "limit_same_key";
    case REFUSE_LIMIT_TOTAL: return "limit_total";
    case REFUSE_UNTRUSTED_KEY: return "untrusted_key";
    default: return "unknown";
  }
}
