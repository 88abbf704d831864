// Port mapping on the home router: a TCP port of the router's outside
// address forwarded to this host, asked for with UPnP IGD and, when no IGD
// answers, with NAT-PMP. The calls block (each step bounded by the given
// time-out) and are made on a worker thread; a test swaps in its own mapper.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

struct port_mapping {
  bool ok = false;
  const char* method = "";          // "UPnP IGD" or "NAT-PMP"
  uint32_t external_ip = 0xFFFFFFFFu;  // network order
  uint16_t external_port = 0;
  uint32_t lease_s = 0;             // 0: the router keeps it until removed
  std::string error;                // why not, when !ok
};

class port_mapper {
 public:
  port_mapper() = default;
  virtual ~port_mapper() = default;
  port_mapper(const port_mapper&) = delete;
  port_mapper& operator=(const port_mapper&) = delete;
  // Maps the router's TCP `port` to this host's `port` for lease_s seconds
  // (renewing is mapping again).
  virtual port_mapping map(uint16_t port, uint32_t lease_s, int timeout_ms) = 0;
  // Removes the last mapping made; false with the reason when it failed.
  virtual bool unmap(int timeout_ms, std::string& error) = 0;
};

// UPnP IGD (miniupnpc), then NAT-PMP (libnatpmp); on a system built
// without them every map() fails saying so.
std::unique_ptr<port_mapper> make_router_port_mapper();
