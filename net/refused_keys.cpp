/*
 * Limits reports per key with a single scan of the table that looks for the key and picks the best
 * slot to reuse on the way, so no slot is overwritten before the whole table has been searched.
 */
#include "net/refused_keys.h"

#include <cstring>

bool refused_keys::should_report(const uint8_t* hash, uint32_t now) {
  entry* free_slot = nullptr;
  for (entry& e : entries_) {
    const bool expired = !e.used || now - e.reported_at >= REFUSED_KEY_REPORT_INTERVAL_S;
    if (e.used && std::memcmp(e.hash, hash, sizeof e.hash) == 0) {
      // reported_at is left alone here, so a key that keeps retrying is still reported again once
      // the interval has passed.
      if (!expired) return false;
      e.reported_at = now;
      return true;
    }
    if (!expired) continue;
    // Never-used entries first, then the longest unreported.
    if (!free_slot || (free_slot->used && (!e.used || e.reported_at < free_slot->reported_at))) free_slot = &e;
  }
  if (!free_slot) return false;
  std::memcpy(free_slot->hash, hash, sizeof free_slot->hash);
  free_slot->reported_at = now;
  free_slot->used = true;
  return true;
}
