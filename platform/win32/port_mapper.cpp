#include "platform/port_mapper.h"

namespace {

class absent_mapper : public port_mapper {
 public:
  port_mapping map(uint16_t, uint32_t, int) override {
    port_mapping m;
    m.error = "this build has no UPnP or NAT-PMP client";
    return m;
  }
  bool unmap(int, std::string& error) override {
    error = "this build has no UPnP or NAT-PMP client";
    return false;
  }
};

}  // namespace

std::unique_ptr<port_mapper> make_router_port_mapper() { return std::make_unique<absent_mapper>(); }
