/*
 * Asks the router to forward a TCP port to this host. map tries UPnP first and turns to NAT-PMP
 * only while no usable UPnP gateway is known. A gateway once found is kept, so later map calls
 * skip the discovery. A success records its protocol and port, from which unmap knows what to take
 * back. Builds without KESTA_HAVE_PORTMAP get a class whose map and unmap just report an error.
 */
#include "platform/port_mapper.h"

#ifdef KESTA_HAVE_PORTMAP
#include <arpa/inet.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>
#include <natpmp.h>
#include <sys/select.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#endif

namespace {

#ifdef KESTA_HAVE_PORTMAP

using steady = std::chrono::steady_clock;

// UPnP's answer for an IGD that only keeps mappings without an end.
constexpr int UPNP_ONLY_PERMANENT_LEASES = 725;

class router_mapper : public port_mapper {
 public:
  ~router_mapper() override { drop_igd(); }

  port_mapping map(uint16_t port, uint32_t lease_s, int timeout_ms) override {
    port_mapping m = map_upnp(port, lease_s, timeout_ms);
    // Once a gateway has been found, its refusal is the final answer; NAT-PMP is tried only when
    // discovery produced none.
    if (m.ok || have_igd_) return m;
    std::string upnp_error = m.error;
    // NAT-PMP gets a time of its own after the discovery.
    m = map_natpmp(port, lease_s, steady::now() + std::chrono::milliseconds(timeout_ms));
    // Both causes are kept, as in "UPnP: no IGD answered the discovery; NAT-PMP: the external
    // address: no answer in time".
    if (!m.ok) m.error = "UPnP: " + upnp_error + "; NAT-PMP: " + m.error;
    return m;
  }

  bool unmap(int timeout_ms, std::string& error) override {
    // With nothing mapped there is nothing to undo, which counts as success and leaves error
    // untouched.
    if (!port_) return true;
    const std::string text = std::to_string(port_);
    if (method_ == UPNP) {
      const int r = UPNP_DeletePortMapping(urls_.controlURL, data_.first.servicetype, text.c_str(), "TCP", nullptr);
      if (r != 0) error = std::string("UPnP: ") + strupnperror(r);
      // Forgotten whatever the router said, so a second unmap returns true without asking again.
      port_ = 0;
      return r == 0;
    }
    natpmpresp_t resp;
    const steady::time_point deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
    // A lifetime of 0 is NAT-PMP's way to delete the mapping of this private port; the public port
    // is then 0 too.
    const int r = natpmp_exchange(
        [&](natpmp_t* n) { return sendnewportmappingrequest(n, NATPMP_PROTOCOL_TCP, port_, 0, 0); }, resp, deadline);
    if (r != 0) error = "NAT-PMP: " + natpmp_error(r);
    port_ = 0;
    return r == 0;
  }

 private:
  enum { NONE, UPNP, NATPMP } method_ = NONE;
  // True while urls_ owns strings that FreeUPNPUrls must release; map_upnp also reads it to skip
  // the discovery.
  bool have_igd_ = false;
  UPNPUrls urls_{};
  IGDdatas data_{};
  char lan_[64] = {};
  // The local port of the last successful mapping, 0 when there is none; method_ matters only
  // while this is set.
  uint16_t port_ = 0;

  void drop_igd() {
    if (have_igd_) FreeUPNPUrls(&urls_);
    have_igd_ = false;
  }

  port_mapping map_upnp(uint16_t port, uint32_t lease_s, int timeout_ms) {
    port_mapping m;
    m.method = "UPnP IGD";
    if (!have_igd_) {
      int err = 0;
      // Every kind of gateway asked for at once, so discovery waits once.
      static const char* const kinds[] = {"urn:schemas-upnp-org:device:InternetGatewayDevice:1",
                                          "urn:schemas-upnp-org:device:InternetGatewayDevice:2",
                                          "urn:schemas-upnp-org:service:WANIPConnection:1",
                                          "urn:schemas-upnp-org:service:WANIPConnection:2",
                                          "urn:schemas-upnp-org:service:WANPPPConnection:1", nullptr};
      // The wait is a fifth of the time-out, held between 100 and 1000 ms: 3000 gives 600, 200
      // gives 100 and 10000 gives 1000.
      UPNPDev* devs =
          upnpDiscoverDevices(kinds, std::clamp(timeout_ms / 5, 100, 1000), nullptr, nullptr, 0, 0, 2, &err, 1);
      if (!devs) {
        m.error = "no IGD answered the discovery";
        return m;
      }
      const int r = UPNP_GetValidIGD(devs, &urls_, &data_, lan_, int(sizeof lan_));
      freeUPNPDevlist(devs);
      if (r != 1 && r != 2) {
        // have_igd_ stays false on this path, so the destructor would not release what the call
        // put into urls_.
        if (r != 0) FreeUPNPUrls(&urls_);
        m.error = "no valid IGD found";
        return m;
      }
      // Set before the steps that can still fail: the gateway stays usable for the next map even
      // if this one is refused.
      have_igd_ = true;
    }
    char ext[40] = {};
    if (int r = UPNP_GetExternalIPAddress(urls_.controlURL, data_.first.servicetype, ext); r != 0) {
      m.error = std::string("the external address: ") + strupnperror(r);
      return m;
    }
    const std::string text = std::to_string(port);
    std::string lease = std::to_string(lease_s);
    int r = UPNP_AddPortMapping(urls_.controlURL, data_.first.servicetype, text.c_str(), text.c_str(), lan_,
                                "kestasrv", "TCP", nullptr, lease.c_str());
    if (r == UPNP_ONLY_PERMANENT_LEASES) {
      // The caller must see the lease really in force: a request for 3600 s that ends up here
      // reports 0, a mapping without an end.
      lease_s = 0;
      r = UPNP_AddPortMapping(urls_.controlURL, data_.first.servicetype, text.c_str(), text.c_str(), lan_,
                              "kestasrv", "TCP", nullptr, "0");
    }
    if (r != 0) {
      m.error = std::string("the router refused the mapping: ") + strupnperror(r);
      return m;
    }
    in_addr a{};
    if (inet_pton(AF_INET, ext, &a) != 1) {
      m.error = std::string("the router gave no usable external address (") + ext + ")";
      return m;
    }
    m.ok = true;
    m.external_ip = a.s_addr;
    m.external_port = port;
    m.lease_s = lease_s;
    method_ = UPNP;
    port_ = port;
    return m;
  }

  static std::string natpmp_error(int r) {
    switch (r) {
      case NATPMP_TRYAGAIN: return "no answer in time";
      case NATPMP_ERR_NOGATEWAYSUPPORT: return "no gateway";
      case NATPMP_ERR_NOTAUTHORIZED: return "not authorised";
      case NATPMP_ERR_NETWORKFAILURE: return "network failure";
      case NATPMP_ERR_OUTOFRESOURCES: return "out of resources";
      default: return "error " + std::to_string(r);
    }
  }

  // Sends one request and reads its answer, retrying as the library's
  // schedule says until the answer or the deadline.
  template <class Send>
  static int natpmp_exchange(Send send, natpmpresp_t& resp, steady::time_point deadline) {
    natpmp_t n;
    if (initnatpmp(&n, 0, 0) < 0) return NATPMP_ERR_NOGATEWAYSUPPORT;
    int r = send(&n);
    if (r < 0) {
      closenatpmp(&n);
      return r;
    }
    // Starts as "no answer yet" so the loop runs; if the deadline passes first, this is also the
    // value returned.
    r = NATPMP_TRYAGAIN;
    // The library gives up after nine tries; the deadline comes first. A
    // retry already due gives a negative wait, which counts as none.
    for (int round = 0; round < 1000 && r == NATPMP_TRYAGAIN; round++) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - steady::now()).count();
      if (left <= 0) break;
      timeval tv{};
      (void)getnatpmprequesttimeout(&n, &tv);
      // Waits for the library's next retry or the deadline, whichever is sooner: with a retry due
      // in 250 ms but 100 ms left, want is 100000 microseconds.
      const long long want =
          std::max<long long>(0, std::min<long long>(left, (long long)tv.tv_sec * 1000000 + tv.tv_usec));
      tv.tv_sec = time_t(want / 1000000);
      tv.tv_usec = suseconds_t(want % 1000000);
      fd_set fds;
      FD_ZERO(&fds);
      FD_SET(n.s, &fds);
      (void)select(n.s + 1, &fds, nullptr, nullptr, &tv);
      // Called whether select saw data or timed out, because this one call both reads an answer
      // and resends a request that is due.
      r = readnatpmpresponseorretry(&n, &resp);
    }
    closenatpmp(&n);
    return r;
  }

  // Makes two exchanges under one shared deadline, so a slow first answer shortens the time left
  // for the second.
  port_mapping map_natpmp(uint16_t port, uint32_t lease_s, steady::time_point deadline) {
    port_mapping m;
    m.method = "NAT-PMP";
    natpmpresp_t resp{};
    int r = natpmp_exchange([](natpmp_t* n) { return sendpublicaddressrequest(n); }, resp, deadline);
    if (r != 0) {
      m.error = "the external address: " + natpmp_error(r);
      return m;
    }
    // Copied out now because the answers share a union in resp, and the mapping's answer
    // overwrites the address.
    const uint32_t ext = resp.pnu.publicaddress.addr.s_addr;
    r = natpmp_exchange(
        [&](natpmp_t* n) { return sendnewportmappingrequest(n, NATPMP_PROTOCOL_TCP, port, port, lease_s); }, resp,
        deadline);
    if (r != 0) {
      m.error = "the mapping: " + natpmp_error(r);
      return m;
    }
    m.ok = true;
    m.external_ip = ext;
    // The router may grant another public port or lifetime than was asked for, so both come from
    // its answer.
    m.external_port = resp.pnu.newportmapping.mappedpublicport;
    m.lease_s = resp.pnu.newportmapping.lifetime;
    method_ = NATPMP;
    // The local port, not the granted public one, since the delete request in unmap names the
    // mapping by it.
    port_ = port;
    return m;
  }
};

#else

class router_mapper : public port_mapper {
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

#endif

}  // namespace

std::unique_ptr<port_mapper> make_router_port_mapper() { return std::make_unique<router_mapper>(); }
