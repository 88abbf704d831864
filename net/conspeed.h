// The chunk a link may have in flight for the conspeed setting (a rough
// line speed): the own send window, and the send buffer asked of peers.
#pragma once
#include <cstdint>

inline int conspeed_chunk(int32_t conspeed) {
  if (conspeed < 64) return 512;
  if (conspeed < 384) return 2048;
  if (conspeed < 1600) return 4096;
  if (conspeed < 20000) return 8192;
  return 32768;
}
