#include "net/net_context.h"

#include <utility>

#include "net/connection.h"
#include "net/listen.h"
#include "net/resolver.h"

net_context::net_context(clock_source& c) : crypto_context(c) {
  hooks.admit_link = [this](std::unique_ptr<connection> link) { admitted_links.push_back(std::move(link)); };
  hooks.for_each_link = [this](const std::function<void(const connection&)>& visit) {
    for (const auto& link : admitted_links) visit(*link);
  };
  hooks.for_each_link_mutable = [this](const std::function<void(connection&)>& visit) {
    for (const auto& link : admitted_links) visit(*link);
  };
  seams.list_interfaces = [](std::vector<net_interface>& out) { return ::list_interfaces(out); };
  seams.lookup_host = [](const char* name, uint32_t& address) { return ::lookup_host(name, address); };
}

net_context::~net_context() {
  // The listener first so nothing new arrives, then the resolver (its
  // worker is let go, not waited for); a connection's teardown never uses
  // its resolver.
  listener.reset();
  resolver.reset();
  pending_links.clear();
  admitted_links.clear();
  access_list.clear();
}
