// Link admission between real nodes on loopback: the check value, refusals
// by network, key, access list and load, the incoming-link limiter and
// direct_connect.
#include "net/admission.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "net/address_policy.h"
#include "tests/net/admission_test_util.h"

namespace {

using admission_test::drive;
using admission_test::test_node;
using net_test::node_options;

node_options opts(int slot, uint32_t seed, const std::string& net = "", int32_t psk = 0) {
  node_options o;
  o.key_slot = slot;
  o.rng_seed = seed;
  o.network_name = net;
  o.presharedkey = psk;
  return o;
}

const char* const LOCALHOST = "127.0.0.1";

std::string failed_connect() { return std::string("Could not connect to host: failed connect to ") + LOCALHOST + "!"; }

class AdmissionTest : public ::testing::Test {
 protected:
  void make_nodes(const node_options& server_opts, const node_options& client_opts) {
    server = std::make_unique<test_node>(clock, server_opts);
    client = std::make_unique<test_node>(clock, client_opts);
    server->listen();
    client->allow_loopback_dial();
  }
  // n bytes a raw caller opens with: from 40 on they begin with a hello
  // naming the client's key, which the server must trust for the caller to
  // stay pending (it then waits for a session block that never comes).
  std::vector<uint8_t> opening(size_t n) {
    if (n < size_t(HS_HELLO_LEN)) return std::vector<uint8_t>(n, 0x42);
    std::vector<uint8_t> b = admission_test::forged_hello(client->ctx->own_key_hash, gen);
    b.resize(n, 0x42);
    return b;
  }
  std::mt19937 gen{2027};
  bool both_admitted() { return server->admitted() == 1 && client->admitted() == 1; }
  bool settled() { return server->pending() == 0 && client->pending() == 0; }

  manual_clock clock;
  std::unique_ptr<test_node> server;  // listens
  std::unique_ptr<test_node> client;  // dials
};

struct mode_case {
  const char* label;
  const char* network;
  int32_t psk;
};

class AdmittedLink : public AdmissionTest, public ::testing::WithParamInterface<mode_case> {};

TEST_P(AdmittedLink, BothEndsExchangeTheCheckValueAndCarryTheStream) {
  const mode_case& m = GetParam();
  make_nodes(opts(0, 11, m.network, m.psk), opts(1, 22, m.network, m.psk));
  net_test::trust(*server->ctx, *client->ctx, "client");
  net_test::trust(*client->ctx, *server->ctx, "");
  client->dial(*server);
  ASSERT_EQ(client->pending(), 1u);
  ASSERT_TRUE(drive({server.get(), client.get()}, [&] { return both_admitted(); }))
      << server->log.dump() << client->log.dump();
  EXPECT_TRUE(settled());

  EXPECT_TRUE(server->log.has(LOG_CONSOLE, std::string("Connected to remote host ") + LOCALHOST + " as " +
                                               server->long_name_of(*client, "client")))
      << server->log.dump();
  EXPECT_TRUE(client->log.has(LOG_CONSOLE, std::string("Connected to remote host ") + LOCALHOST + " as " +
                                               client->long_name_of(*server, "")))
      << client->log.dump();

  connection& in = *server->ctx->admitted_links[0];
  connection& out = *client->ctx->admitted_links[0];
  EXPECT_EQ(in.remote_port, 0);
  EXPECT_EQ(out.remote_port, server->ctx->listen_port);
  // Check value and padding are gone from both streams: what follows is
  // exactly what the other side sends next.
  std::vector<uint8_t> data(64);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + 1);
  EXPECT_EQ(net_test::transfer(out, in, data), data);
  EXPECT_EQ(net_test::transfer(in, out, data), data);
}

INSTANTIATE_TEST_SUITE_P(Modes, AdmittedLink,
                         ::testing::Values(mode_case{"NoNetworkName", "", 0}, mode_case{"NetworkName", "mesh", 0},
                                           mode_case{"Stealth", "mesh", 1}),
                         [](const auto& info) { return std::string(info.param.label); });

struct refusal_case {
  const char* label;
  const char* server_net;
  const char* client_net;
  int32_t psk;
  bool server_trusts_client;
  bool pending_key;  // the client's key is only pending on the server
  // Exact line on the server; a fragment for lines that carry a hash.
  int server_level;
  const char* server_line;
  bool server_line_is_fragment;
  bool client_sees_auth_failure;  // else it sees the link fail
  int32_t server_reason, client_reason;  // close reasons of the given-up links
};

class RefusedLink : public AdmissionTest, public ::testing::WithParamInterface<refusal_case> {};

TEST_P(RefusedLink, NoSideAdmits) {
  const refusal_case& c = GetParam();
  make_nodes(opts(0, 31, c.server_net, c.psk), opts(1, 32, c.client_net, c.psk));
  if (c.server_trusts_client) net_test::trust(*server->ctx, *client->ctx, "client");
  if (c.pending_key) net_test::add_pending(*server->ctx, *client->ctx, "client");
  net_test::trust(*client->ctx, *server->ctx, "srv");
  client->dial(*server);
  ASSERT_TRUE(drive({server.get(), client.get()}, [&] { return settled(); }))
      << server->log.dump() << client->log.dump();
  EXPECT_EQ(server->admitted(), 0u);
  EXPECT_EQ(client->admitted(), 0u);

  std::string wrong_check_server = std::string("Could not connect to host: failed auth by ") + LOCALHOST + " (" +
                                   server->long_name_of(*client, "client") + ")! Wrong network password?";
  std::string wrong_check_client = std::string("Could not connect to host: failed auth by ") + LOCALHOST + " (" +
                                   client->long_name_of(*server, "srv") + ")! Wrong network password?";
  if (c.server_line_is_fragment)
    EXPECT_TRUE(server->log.contains(c.server_line)) << server->log.dump();
  else
    EXPECT_TRUE(server->log.has(c.server_level, c.server_line ? c.server_line : wrong_check_server))
        << server->log.dump();
  if (c.client_sees_auth_failure) {
    EXPECT_TRUE(client->log.has(LOG_WARNING, wrong_check_client)) << client->log.dump();
  } else {
    EXPECT_TRUE(client->log.has(LOG_WARNING, failed_connect())) << client->log.dump();
    EXPECT_FALSE(client->log.contains("failed auth")) << client->log.dump();
  }
  EXPECT_EQ(server->dropped, std::vector<int32_t>{c.server_reason});
  EXPECT_EQ(client->dropped, std::vector<int32_t>{c.client_reason});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedLink,
    ::testing::Values(
        // Plain mode: the handshake completes on different session keys, so
        // each side reads a wrong check value.
        refusal_case{"DifferentNetworkNames", "mesh-a", "mesh-b", 0, true, false, LOG_WARNING, nullptr, false, true,
                     CLOSE_NETWORK_MISMATCH, CLOSE_NETWORK_MISMATCH},
        refusal_case{"NameOnOneSide", "mesh-a", "", 0, true, false, LOG_WARNING, nullptr, false, true,
                     CLOSE_NETWORK_MISMATCH, CLOSE_NETWORK_MISMATCH},
        // Stealth: the hello itself is scrambled, so the key is unknown.
        refusal_case{"StealthDifferentNames", "mesh-a", "mesh-b", 1, true, false, LOG_INFORM,
                     "Initial connect: Unknown Pubkey hash: ", true, false, CLOSE_UNTRUSTED_KEY, CLOSE_PEER_CLOSED},
        refusal_case{"Stranger", "", "", 0, false, false, LOG_INFORM, "Initial connect: Unknown Pubkey hash: ", true,
                     false, CLOSE_UNTRUSTED_KEY, CLOSE_PEER_CLOSED},
        refusal_case{"PendingKeyOnly", "", "", 0, false, true, LOG_INFORM, "Initial connect: Unknown Pubkey hash: ",
                     true, false, CLOSE_UNTRUSTED_KEY, CLOSE_PEER_CLOSED}),
    [](const auto& info) { return std::string(info.param.label); });

std::string refused_key_line(const test_node& who) {
  return std::string("Refused link from ") + LOCALHOST + ": key " + net_test::hash_hex(who.ctx->own_key_hash) +
         " is not trusted (to accept it, add the peer's exported key with: kestakey trust FILE)";
}

// An untrusted key dialling in is said at level 2 once per key per hour,
// with the address, the hash and what to do; repeats go to level 4. It is
// counted as a refused key, not as a failed connect: this node dialled
// nobody.
TEST_F(AdmissionTest, RefusedKeyIsReportedOncePerKeyPerHour) {
  make_nodes(opts(0, 41), opts(1, 42));
  test_node other(clock, opts(2, 43));
  other.allow_loopback_dial();
  net_test::trust(*client->ctx, *server->ctx);
  net_test::trust(*other.ctx, *server->ctx);
  const struct {
    const char* label;
    uint32_t after_s;  // clock advance before the dial
    bool other_key;
    bool reported;
  } steps[] = {
      {"FirstRefusal", 0, false, true},
      {"AgainWithinTheHour", REFUSED_KEY_REPORT_INTERVAL_S - 1, false, false},
      {"AnHourAfterTheReport", 1, false, true},
      {"AnotherKey", 0, true, true},
      {"TheOtherKeyAgain", 10, true, false},
  };
  uint64_t refusals = 0;
  for (const auto& st : steps) {
    clock.advance_seconds(st.after_s);
    test_node& who = st.other_key ? other : *client;
    const std::string line = refused_key_line(who);
    const int reported_before = server->log.count(LOG_CRITICAL, line);
    const int repeats_before = server->log.count(LOG_WARNING, line);
    who.dial(*server);
    ASSERT_TRUE(drive({server.get(), &who}, [&] { return server->pending() == 0 && who.pending() == 0; }))
        << st.label;
    ++refusals;
    EXPECT_EQ(server->log.count(LOG_CRITICAL, line) - reported_before, st.reported ? 1 : 0)
        << st.label << server->log.dump();
    EXPECT_EQ(server->log.count(LOG_WARNING, line) - repeats_before, st.reported ? 0 : 1) << st.label;
    // The handshake's own line with the hash stays as it is.
    EXPECT_TRUE(server->log.has(LOG_INFORM, "Initial connect: Unknown Pubkey hash: " +
                                                net_test::hash_hex(who.ctx->own_key_hash)));
  }
  EXPECT_EQ(server->ctx->net_stats.refused[REFUSE_UNTRUSTED_KEY], refusals);
  EXPECT_EQ(server->ctx->net_stats.refused[REFUSE_CONNECT], 0u);
  EXPECT_FALSE(server->log.contains(failed_connect())) << server->log.dump();
  EXPECT_EQ(server->dropped, std::vector<int32_t>(refusals, CLOSE_UNTRUSTED_KEY));
  // The dialling side saw its own dial fail, as before.
  EXPECT_TRUE(client->log.has(LOG_WARNING, failed_connect()));
  EXPECT_EQ(client->ctx->net_stats.refused[REFUSE_CONNECT], 3u);
}

// This node's own dial to a key it does not trust keeps the failed-connect
// line and count; the refused-key line is for links others open.
TEST_F(AdmissionTest, OwnDialToAnUntrustedKeyStaysAFailedConnect) {
  make_nodes(opts(0, 44), opts(1, 45));
  net_test::trust(*server->ctx, *client->ctx);  // the listener trusts the dialler, not the other way
  client->dial(*server);
  ASSERT_TRUE(drive({server.get(), client.get()}, [&] { return settled(); }));
  EXPECT_EQ(client->dropped, std::vector<int32_t>{CLOSE_UNTRUSTED_KEY});
  EXPECT_TRUE(client->log.has(LOG_WARNING, failed_connect())) << client->log.dump();
  EXPECT_FALSE(client->log.contains("Refused link from")) << client->log.dump();
  EXPECT_EQ(client->ctx->net_stats.refused[REFUSE_CONNECT], 1u);
  EXPECT_EQ(client->ctx->net_stats.refused[REFUSE_UNTRUSTED_KEY], 0u);
}

TEST_F(AdmissionTest, AccessListRefusesAtAcceptAndAtConnect) {
  make_nodes(opts(0, 51), opts(1, 52));
  net_test::trust_each_other(*server->ctx, *client->ctx);
  // The server's list denies loopback: refused as soon as it is accepted.
  server->ctx->prof.ac_use = 1;
  server->ctx->settings->set_string("ac_cnt", "1");
  server->ctx->settings->set_string("ac_0", "D127.0.0.0/8");
  access_list_load(*server->ctx);
  client->dial(*server);
  ASSERT_TRUE(drive({server.get(), client.get()}, [&] { return settled(); }));
  EXPECT_TRUE(server->log.has(LOG_WARNING, std::string("Denied connection from ") + LOCALHOST + " due to IP list!"));
  EXPECT_EQ(server->admitted() + client->admitted(), 0u);
  EXPECT_EQ(server->ctx->net_stats.refused[REFUSE_IP_LIST], 1u);

  // The client's own list changes after the link was queued: the connect
  // itself is refused.
  client->dial(*server);
  client->ctx->settings->set_string("ac_cnt", "1");
  client->ctx->settings->set_string("ac_0", "D127.0.0.1/32");
  access_list_load(*client->ctx);
  admission_step(*client->ctx);
  EXPECT_EQ(client->pending(), 0u);
  EXPECT_TRUE(client->log.has(LOG_WARNING,
                              std::string("Could not connect to host: host ") + LOCALHOST + " not in access list!"));
  EXPECT_EQ(client->ctx->net_stats.refused[REFUSE_ACCESS_LIST], 1u);
  EXPECT_EQ(client->dropped.back(), CLOSE_ACCESS_LIST);
}

TEST_F(AdmissionTest, SixtyFifthPendingIncomingIsRefusedDirectLinksAreNot) {
  make_nodes(opts(0, 61), opts(1, 62));
  server->set("limit_pending_ho", 0);  // one address plays every caller here
  net_test::trust(*server->ctx, *client->ctx, "client");
  // Each caller sends its hello at once: while every pending link is
  // making progress none of them is given up for a newcomer.
  std::vector<socket_handle> silent;
  for (int i = 0; i < 64; ++i) {
    silent.push_back(net_test::raw_connect(server->ctx->listen_port));
    ASSERT_TRUE(net_test::send_all(silent.back(), opening(HS_HELLO_LEN)));
    admission_step(*server->ctx);
  }
  ASSERT_EQ(server->pending(), 64u);
  EXPECT_EQ(server->log.count(LOG_ERROR, std::string("Denied connection from ") + LOCALHOST +
                                             " due to heavy load (Dos-Attack?)!"),
            0);
  silent.push_back(net_test::raw_connect(server->ctx->listen_port));
  admission_step(*server->ctx);
  EXPECT_EQ(server->pending(), 64u);
  EXPECT_EQ(server->log.count(LOG_ERROR, std::string("Denied connection from ") + LOCALHOST +
                                             " due to heavy load (Dos-Attack?)!"),
            1);
  // A direct link is queued beyond the limit...
  server->allow_loopback_dial();
  client->listen();
  server->dial(*client);
  EXPECT_EQ(server->pending(), 65u);
  // ...and still counts when the next incoming one is weighed.
  silent.push_back(net_test::raw_connect(server->ctx->listen_port));
  admission_step(*server->ctx);
  EXPECT_EQ(server->log.count(LOG_ERROR, std::string("Denied connection from ") + LOCALHOST +
                                             " due to heavy load (Dos-Attack?)!"),
            2);
  EXPECT_EQ(server->ctx->net_stats.refused[REFUSE_HEAVY_LOAD], 2u);
}

// ---- pending links under attack ----

std::string per_address_refusal(const char* from, int pending) {
  return std::string("Denied connection from ") + from + ": " + std::to_string(pending) +
         " links from there are pending already!";
}

struct per_address_case {
  const char* label;
  int limit;  // limit_pending_ho; UNSET_LIMIT: not set (default 4)
  size_t kept;  // of six silent callers from one address
};

constexpr int UNSET_LIMIT = -1000;

class PendingPerAddress : public AdmissionTest, public ::testing::WithParamInterface<per_address_case> {};

// One address holds at most limit_pending_ho pending links; another
// address is not affected.
TEST_P(PendingPerAddress, OneAddressCannotFillTheList) {
  const per_address_case& c = GetParam();
  make_nodes(opts(0, 111), opts(1, 112));
  if (c.limit != UNSET_LIMIT) server->set("limit_pending_ho", c.limit);
  std::vector<socket_handle> callers;
  for (int i = 0; i < 6; ++i) {
    callers.push_back(net_test::raw_connect_from("127.0.0.2", server->ctx->listen_port));
    admission_step(*server->ctx);
  }
  EXPECT_EQ(server->pending(), c.kept);
  const int refused = 6 - int(c.kept);
  EXPECT_EQ(server->log.count(LOG_WARNING, per_address_refusal("127.0.0.2", int(c.kept))), refused)
      << server->log.dump();
  callers.push_back(net_test::raw_connect_from("127.0.0.3", server->ctx->listen_port));
  admission_step(*server->ctx);
  EXPECT_EQ(server->pending(), c.kept + 1);
}

INSTANTIATE_TEST_SUITE_P(Limits, PendingPerAddress,
                         ::testing::Values(per_address_case{"Default", UNSET_LIMIT, 4},
                                           per_address_case{"Two", 2, 2},
                                           per_address_case{"ZeroIsNoLimit", 0, 6},
                                           per_address_case{"NegativeIsNoLimit", -3, 6}),
                         [](const auto& info) { return std::string(info.param.label); });

// Every connection waiting in the listener's backlog is taken in one tick,
// so sockets re-opened as fast as they are dropped cannot queue a trusted
// peer behind them for seconds.
TEST_F(AdmissionTest, EveryWaitingConnectionIsTakenInOneTick) {
  make_nodes(opts(0, 121), opts(1, 122));
  std::vector<socket_handle> callers;
  for (int i = 0; i < 12; ++i)
    callers.push_back(net_test::raw_connect_from(("127.0.0." + std::to_string(10 + i % 3)).c_str(),
                                                 server->ctx->listen_port));
  admission_step(*server->ctx);
  EXPECT_EQ(server->pending(), 12u);
}

// 80 callers from 20 addresses (4 each, the per-address limit) trickle a
// byte every 300 ms, so each has always sent something within the last
// second: a trusted peer still gets in, in the place of the slowest one.
TEST_F(AdmissionTest, TricklingCallersMakeRoomForAPeerWhoseHelloCameAtOnce) {
  make_nodes(opts(0, 131), opts(1, 132));
  net_test::trust_each_other(*server->ctx, *client->ctx);
  const uint8_t byte = 0x42;
  std::vector<socket_handle> callers;
  for (int i = 0; i < 80; ++i) {
    callers.push_back(
        net_test::raw_connect_from(("127.0.1." + std::to_string(1 + i / 4)).c_str(), server->ctx->listen_port));
    (void)net_test::send_all(callers.back(), &byte, 1);
    admission_step(*server->ctx);
    clock.advance_ms(10);
  }
  for (int round = 0; round < 10; ++round) {
    clock.advance_ms(300);
    for (auto& c : callers) (void)net_test::send_all(c, &byte, 1);  // a dropped one fails here: no matter
    admission_step(*server->ctx);
  }
  ASSERT_EQ(server->pending(), PENDING_LINKS_MAX);
  server->dropped.clear();
  const int refusals = server->log.count(LOG_ERROR, std::string("Denied connection from ") + LOCALHOST +
                                                        " due to heavy load (Dos-Attack?)!");
  client->dial(*server);
  ASSERT_TRUE(drive({server.get(), client.get()}, [&] { return both_admitted(); })) << server->log.dump();
  EXPECT_EQ(server->log.count(LOG_ERROR, std::string("Denied connection from ") + LOCALHOST +
                                             " due to heavy load (Dos-Attack?)!"),
            refusals);
  EXPECT_EQ(server->dropped, std::vector<int32_t>{CLOSE_BUSY});
  EXPECT_EQ(server->pending(), PENDING_LINKS_MAX - 1);
}

// A link given up to make room still counts against its address's pending
// limit for PENDING_EVICTED_HOLD_MS, so callers re-opened as fast as they are
// dropped cannot churn through the list.
TEST_F(AdmissionTest, ALinkGivenUpCountsAgainstItsAddressForAWhile) {
  make_nodes(opts(0, 161), opts(1, 162));
  net_test::trust(*server->ctx, *client->ctx, "client");
  // Four silent callers from 127.0.2.1, then 60 from other addresses whose
  // hello and more came at once.
  std::vector<socket_handle> silent, fillers;
  for (int i = 0; i < 4; ++i) {
    silent.push_back(net_test::raw_connect_from("127.0.2.1", server->ctx->listen_port));
    admission_step(*server->ctx);
  }
  for (size_t i = 0; server->pending() < PENDING_LINKS_MAX && i < PENDING_LINKS_MAX; ++i) {
    fillers.push_back(net_test::raw_connect_from(("127.0.3." + std::to_string(1 + i / 4)).c_str(),
                                                 server->ctx->listen_port));
    ASSERT_TRUE(net_test::send_all(fillers.back(), opening(400)));
    admission_step(*server->ctx);
  }
  ASSERT_EQ(server->pending(), PENDING_LINKS_MAX) << server->log.dump();
  clock.advance_ms(PENDING_GRACE_MS);
  socket_handle newcomer = net_test::raw_connect_from("127.0.2.9", server->ctx->listen_port);
  admission_step(*server->ctx);
  ASSERT_EQ(server->dropped, std::vector<int32_t>{CLOSE_BUSY});
  const std::string held = "Denied connection from 127.0.2.1: 3 links from there are pending and 1 were given up "
                           "within 1000 ms!";
  socket_handle again = net_test::raw_connect_from("127.0.2.1", server->ctx->listen_port);
  clock.advance_ms(PENDING_EVICTED_HOLD_MS - 1);
  admission_step(*server->ctx);
  EXPECT_EQ(server->log.count(LOG_WARNING, held), 1) << server->log.dump();
  EXPECT_EQ(server->dropped.size(), 1u);
  // Once the hold is over the address may come back (in the place of one
  // of its own silent callers, the slowest now).
  clock.advance_ms(1);
  socket_handle later = net_test::raw_connect_from("127.0.2.1", server->ctx->listen_port);
  admission_step(*server->ctx);
  EXPECT_EQ(server->log.count(LOG_WARNING, held), 1) << server->log.dump();
  EXPECT_EQ(server->dropped.size(), 2u);
  EXPECT_EQ(server->pending(), PENDING_LINKS_MAX);
}

// Which pending link makes room: callers that arrived at the given times
// (ms) and sent the given bytes; the rest of the list is filled just before
// the newcomer by callers whose hello's worth came at once.
struct room_case {
  const char* label;
  struct caller {
    uint32_t arrives_ms;
    uint32_t bytes;
  };
  std::vector<caller> callers;
  uint32_t newcomer_ms;
  int dropped;  // index into callers; -1: the newcomer is refused
};

void PrintTo(const room_case& c, std::ostream* os) { *os << c.label; }

class MakingRoom : public AdmissionTest, public ::testing::WithParamInterface<room_case> {};

TEST_P(MakingRoom, TheFewestBytesPerSecondOfAgeGo) {
  const room_case& c = GetParam();
  make_nodes(opts(0, 141), opts(1, 142));
  server->set("limit_pending_ho", 0);
  net_test::trust(*server->ctx, *client->ctx, "client");
  std::vector<socket_handle> subjects, fillers;
  uint32_t now = 0;
  for (const auto& who : c.callers) {
    clock.advance_ms(who.arrives_ms - now);
    now = who.arrives_ms;
    subjects.push_back(net_test::raw_connect(server->ctx->listen_port));
    ASSERT_TRUE(net_test::send_all(subjects.back(), opening(who.bytes)));
    admission_step(*server->ctx);
  }
  clock.advance_ms(c.newcomer_ms - now);
  for (size_t i = 0; i < PENDING_LINKS_MAX && server->pending() < PENDING_LINKS_MAX; ++i) {
    fillers.push_back(net_test::raw_connect(server->ctx->listen_port));
    ASSERT_TRUE(net_test::send_all(fillers.back(), opening(HS_HELLO_LEN)));
    admission_step(*server->ctx);
  }
  ASSERT_EQ(server->pending(), PENDING_LINKS_MAX) << server->log.dump();
  socket_handle newcomer = net_test::raw_connect(server->ctx->listen_port);
  admission_step(*server->ctx);

  const bool refused = server->log.has(LOG_ERROR, std::string("Denied connection from ") + LOCALHOST +
                                                      " due to heavy load (Dos-Attack?)!");
  EXPECT_EQ(refused, c.dropped < 0) << server->log.dump();
  EXPECT_EQ(server->pending(), PENDING_LINKS_MAX);
  for (size_t i = 0; i < subjects.size(); ++i) {
    std::vector<uint8_t> got;
    EXPECT_EQ(net_test::read_available(subjects[i], got), int(i) != c.dropped) << "caller " << i;
  }
  if (c.dropped >= 0) {
    const auto& v = c.callers[size_t(c.dropped)];
    EXPECT_TRUE(server->log.has(LOG_WARNING, "Dropped pending link from 127.0.0.1, " + std::to_string(v.bytes) +
                                                 " bytes in " + std::to_string(c.newcomer_ms - v.arrives_ms) +
                                                 " ms, to make room for 127.0.0.1"))
        << server->log.dump();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MakingRoom,
    ::testing::Values(
        // 10 bytes in 10 s lose to 4 bytes in 2 s: the rate decides, not the count.
        room_case{"OlderWithMoreBytesButSlower", {{0, 10}, {8000, 4}}, 10000, 0},
        // 5 bytes in 200 ms count as 5 per second, below 30 bytes in 3 s.
        room_case{"AYoungLinksAgeCountsAsASecond", {{0, 30}, {2800, 5}}, 3000, 1},
        room_case{"SilentGoesFirst", {{0, 3}, {500, 0}}, 1000, 1},
        room_case{"TiesGoToTheEarlierArrival", {{0, 4}, {2000, 2}}, 4000, 0},
        // A hello's worth within the first second is progress; the same
        // 40 bytes and nothing more for 1.5 s are not.
        room_case{"HelloWithinASecondIsSpared", {{0, HS_HELLO_LEN}}, 1000, -1},
        room_case{"HelloThatStalledIsNot", {{0, HS_HELLO_LEN}}, 1500, 0}),
    [](const auto& info) { return std::string(info.param.label); });

// A link is spared for PENDING_GRACE_MS whatever it sent: a peer writes its
// hello on its next tick, and a newcomer must not lose its slot to the next
// caller in the backlog before that.
TEST_F(AdmissionTest, NewcomersInTheirGraceAreNotGivenUp) {
  make_nodes(opts(0, 151), opts(1, 152));
  server->set("limit_pending_ho", 0);
  net_test::trust(*server->ctx, *client->ctx, "client");
  std::vector<socket_handle> callers;
  for (size_t i = 0; i + 1 < PENDING_LINKS_MAX; ++i) {
    callers.push_back(net_test::raw_connect(server->ctx->listen_port));
    ASSERT_TRUE(net_test::send_all(callers.back(), opening(HS_HELLO_LEN)));
    admission_step(*server->ctx);
  }
  ASSERT_EQ(server->pending(), PENDING_LINKS_MAX - 1);
  // Two silent callers wait in the backlog for one tick: the second finds
  // only the first to give up, and it is in its grace.
  socket_handle first = net_test::raw_connect(server->ctx->listen_port);
  socket_handle second = net_test::raw_connect(server->ctx->listen_port);
  admission_step(*server->ctx);
  const std::string refusal = std::string("Denied connection from ") + LOCALHOST + " due to heavy load (Dos-Attack?)!";
  EXPECT_EQ(server->log.count(LOG_ERROR, refusal), 1) << server->log.dump();
  clock.advance_ms(PENDING_GRACE_MS - 1);
  socket_handle third = net_test::raw_connect(server->ctx->listen_port);
  admission_step(*server->ctx);
  EXPECT_EQ(server->log.count(LOG_ERROR, refusal), 2) << server->log.dump();
  std::vector<uint8_t> got;
  EXPECT_TRUE(net_test::read_available(first, got));
  // At the end of its grace the silent one goes.
  clock.advance_ms(1);
  socket_handle fourth = net_test::raw_connect(server->ctx->listen_port);
  admission_step(*server->ctx);
  EXPECT_EQ(server->log.count(LOG_ERROR, refusal), 2) << server->log.dump();
  EXPECT_EQ(server->pending(), PENDING_LINKS_MAX);
  EXPECT_FALSE(net_test::read_available(first, got));
}

TEST_F(AdmissionTest, DroppingALinkDoesNotSkipTheNext) {
  make_nodes(opts(0, 71), opts(1, 72));
  std::vector<socket_handle> silent;
  for (int i = 0; i < 3; ++i) {
    silent.push_back(net_test::raw_connect(server->ctx->listen_port));
    admission_step(*server->ctx);
  }
  ASSERT_EQ(server->pending(), 3u);
  clock.advance_ms(CONN_HANDSHAKE_LIMIT_MS + 1);
  admission_step(*server->ctx);  // every one of them is past its limit now
  EXPECT_EQ(server->pending(), 0u);
  EXPECT_EQ(server->dropped, std::vector<int32_t>(3, CLOSE_TIMEOUT));
  EXPECT_EQ(server->log.count(LOG_WARNING, failed_connect()), 3);
}

// The limiter, with the link list given by fake admitted links.
struct limit_case {
  const char* label;
  int limit_same;   // limit_in_cons_ho; INT32_MIN: not set (default 1)
  int limit_total;  // limit_in_cons; INT32_MIN: not set (default 64)
  int same_in, same_out, other_in, near_same_in;  // fake links already admitted
  bool candidate_outgoing;                         // the server dials instead of listening
  bool admitted;
  bool line_same, line_total;
};

constexpr int UNSET = INT32_MIN;

class Limiter : public AdmissionTest, public ::testing::WithParamInterface<limit_case> {};

TEST_P(Limiter, CountsIncomingLinksByKeyAndInTotal) {
  const limit_case& c = GetParam();
  make_nodes(opts(0, 81), opts(1, 82));
  net_test::trust_each_other(*server->ctx, *client->ctx);
  if (c.limit_same != UNSET) server->set("limit_in_cons_ho", c.limit_same);
  if (c.limit_total != UNSET) server->set("limit_in_cons", c.limit_total);

  // Links the server already has, as the link list would show them.
  std::vector<std::unique_ptr<connection>> fakes;
  auto fake = [&](bool incoming, const uint8_t* hash, uint8_t tweak_last) {
    auto f = std::make_unique<connection>(*server->ctx);
    f->remote_port = incoming ? 0 : 4000;
    std::memcpy(f->peer_key_hash, hash, 20);
    f->peer_key_hash[19] ^= tweak_last;
    fakes.push_back(std::move(f));
  };
  uint8_t other[20];
  std::memset(other, 0xA5, sizeof other);
  for (int i = 0; i < c.same_in; ++i) fake(true, client->ctx->own_key_hash, 0);
  for (int i = 0; i < c.same_out; ++i) fake(false, client->ctx->own_key_hash, 0);
  for (int i = 0; i < c.other_in; ++i) fake(true, other, 0);
  // Only the first 4 bytes of the hash are compared.
  for (int i = 0; i < c.near_same_in; ++i) fake(true, client->ctx->own_key_hash, 0x5A);
  server->ctx->hooks.for_each_link = [&](const std::function<void(const connection&)>& visit) {
    for (auto& f : fakes) visit(*f);
    for (auto& l : server->ctx->admitted_links) visit(*l);
  };

  if (c.candidate_outgoing) {
    client->listen();
    server->allow_loopback_dial();
    client->set("limit_in_cons_ho", 0);
    server->dial(*client);
  } else {
    client->dial(*server);
  }
  ASSERT_TRUE(drive({server.get(), client.get()}, [&] { return settled(); })) << server->log.dump();
  EXPECT_EQ(server->admitted(), c.admitted ? 1u : 0u) << server->log.dump();

  std::string host = std::string("Limiter: Host ") + LOCALHOST + " as " + server->long_name_of(*client, "");
  std::string same_line = host + " is already connected more times than limit permits!";
  std::string total_line = host + " cannot connect, because incoming connection limit is reached!";
  EXPECT_EQ(server->log.has(LOG_WARNING, same_line), c.line_same) << server->log.dump();
  EXPECT_EQ(server->log.has(LOG_WARNING, total_line), c.line_total) << server->log.dump();
  // One refusal counts once, under the same-key reason when both limits hold.
  const net_counters& k = server->ctx->net_stats;
  EXPECT_EQ(k.refused[REFUSE_LIMIT_SAME_KEY], c.line_same ? 1u : 0u);
  EXPECT_EQ(k.refused[REFUSE_LIMIT_TOTAL], c.line_total && !c.line_same ? 1u : 0u);
  EXPECT_EQ(server->dropped, c.admitted ? std::vector<int32_t>{} : std::vector<int32_t>{CLOSE_LIMITER});
  if (c.line_same && c.line_total) {
    size_t first_same = 0, first_total = 0;
    for (size_t i = 0; i < server->log.lines.size(); ++i) {
      std::string msg = net_test::log_capture::message_of(server->log.lines[i].second);
      if (msg == same_line && !first_same) first_same = i + 1;
      if (msg == total_line && !first_total) first_total = i + 1;
    }
    EXPECT_LT(first_same, first_total);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Limiter,
    ::testing::Values(
        limit_case{"FirstLinkOfAKey", UNSET, UNSET, 0, 0, 3, 0, false, true, false, false},
        limit_case{"SecondLinkOfAKeyByDefault", UNSET, UNSET, 1, 0, 0, 0, false, false, true, false},
        limit_case{"PerKeyLimitOff", 0, UNSET, 3, 0, 0, 0, false, true, false, false},
        limit_case{"NegativeMeansOff", -4, -1, 3, 0, 200, 0, false, true, false, false},
        limit_case{"PerKeyLimitTwo", 2, UNSET, 1, 0, 0, 0, false, true, false, false},
        limit_case{"PerKeyLimitTwoReached", 2, UNSET, 2, 0, 0, 0, false, false, true, false},
        limit_case{"OutgoingLinksOfTheKeyNotCounted", 1, UNSET, 0, 2, 0, 0, false, true, false, false},
        limit_case{"FirstFourBytesDecide", 1, UNSET, 0, 0, 0, 1, false, false, true, false},
        limit_case{"TotalReached", 0, 2, 0, 0, 2, 0, false, false, false, true},
        limit_case{"TotalCountsOnlyIncoming", 0, 2, 0, 5, 1, 0, false, true, false, false},
        limit_case{"BothLimitsLogInOrder", 1, 2, 1, 0, 1, 0, false, false, true, true},
        limit_case{"OutgoingCandidateNeverLimited", 1, 1, 3, 0, 3, 0, true, true, false, false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(AdmissionTest, SecondIncomingLinkFromTheSameKeyWhileTheFirstIsUp) {
  make_nodes(opts(0, 91), opts(1, 92));
  net_test::trust_each_other(*server->ctx, *client->ctx);
  client->dial(*server);
  ASSERT_TRUE(drive({server.get(), client.get()}, [&] { return both_admitted(); }));
  // The client itself will not dial an address and port it is linked to.
  client->dial(*server);
  EXPECT_EQ(client->pending(), 0u);
  // A second node holding the same key does.
  test_node twin(clock, opts(1, 93));
  twin.allow_loopback_dial();
  net_test::trust(*twin.ctx, *server->ctx);
  twin.dial(*server);
  ASSERT_TRUE(drive({server.get(), &twin}, [&] { return server->pending() == 0 && twin.pending() == 0; }));
  EXPECT_EQ(server->admitted(), 1u);
  EXPECT_TRUE(server->log.has(LOG_WARNING, std::string("Limiter: Host ") + LOCALHOST + " as " +
                                               server->long_name_of(*client, "") +
                                               " is already connected more times than limit permits!"))
      << server->log.dump();
}

class DirectConnect : public AdmissionTest {
 protected:
  void SetUp() override {
    node = std::make_unique<test_node>(clock, opts(0, 101));
    node->ctx->seams.list_interfaces = [](std::vector<net_interface>& out) {
      net_interface lo, lan;
      lo.up = lan.up = true;
      lo.address = parse_dotted_address("127.0.0.1");
      lo.netmask = parse_dotted_address("255.0.0.0");
      lan.address = parse_dotted_address("192.168.1.10");
      lan.netmask = parse_dotted_address("255.255.255.0");
      out = {lo, lan};
      return 0;
    };
  }
  std::unique_ptr<test_node> node;
};

TEST_F(DirectConnect, AddressPolicyDecidesWithoutTheAccessList) {
  const struct {
    const char* addr;
    bool opens;
  } cases[] = {
      {"127.0.0.1", false},    {"0.0.0.0", false},      {"255.255.255.255", false}, {"192.168.2.7", false},
      {"192.168.1.10", false}, {"192.168.1.77", true},  {"203.0.113.9", true},
  };
  for (auto& c : cases) {
    size_t before = node->pending();
    direct_connect(*node->ctx, parse_dotted_address(c.addr), 4242);
    EXPECT_EQ(node->pending() - before, c.opens ? 1u : 0u) << c.addr;
  }
  // A queued direct link is outgoing, names the port and carries the check
  // value behind the reserved handshake.
  connection& l = *node->ctx->pending_links.back();
  EXPECT_EQ(l.remote_port, 4242);
  EXPECT_EQ(l.remote_addr.address, parse_dotted_address("203.0.113.9"));
  EXPECT_EQ(l.tx_pending, l.own_handshake_len() + int(LINK_CHECK_LEN));
}

TEST_F(DirectConnect, SwitchedOffDeniedOrAlreadyLinked) {
  const uint32_t peer = parse_dotted_address("203.0.113.9");
  node->set("directxfers_conn", 0);
  direct_connect(*node->ctx, peer, 4242);
  EXPECT_EQ(node->pending(), 0u);
  node->set("directxfers_conn", 1);

  node->ctx->prof.ac_use = 1;
  node->ctx->settings->set_string("ac_cnt", "1");
  node->ctx->settings->set_string("ac_0", "D203.0.113.0/24");
  access_list_load(*node->ctx);
  direct_connect(*node->ctx, peer, 4242);
  EXPECT_EQ(node->pending(), 0u);
  node->ctx->prof.ac_use = 0;

  // An admitted link to that address and port: nothing to do; another port
  // of the same address is a different peer.
  auto linked = std::make_unique<connection>(*node->ctx);
  linked->remote_addr = make_ipv4_sockaddr(peer, 4242);
  linked->remote_port = 4242;
  node->ctx->admitted_links.push_back(std::move(linked));
  direct_connect(*node->ctx, peer, 4242);
  EXPECT_EQ(node->pending(), 0u);
  direct_connect(*node->ctx, peer, 4243);
  EXPECT_EQ(node->pending(), 1u);
  // Pending links are not examined: a second attempt queues again.
  direct_connect(*node->ctx, peer, 4243);
  EXPECT_EQ(node->pending(), 2u);
}

TEST_F(DirectConnect, AFloodOfOffersOpensABoundedNumberOfLinks) {
  // A peer's file requests can each name another address; they are never
  // dialled here (admission does not run), only counted.
  for (uint32_t i = 0; i < 200; i++) direct_connect(*node->ctx, parse_dotted_address("203.0.113.9"), uint16_t(5000 + i));
  EXPECT_EQ(node->pending(), PENDING_OUTGOING_MAX);
  EXPECT_TRUE(node->log.has(LOG_WARNING, "Not opening a direct link to 203.0.113.9:5016: 16 outgoing links are still waiting"))
      << node->log.dump();
  // Incoming links are not counted against it.
  node->ctx->pending_links.erase(node->ctx->pending_links.begin());
  auto incoming = std::make_unique<connection>(*node->ctx);
  node->ctx->pending_links.push_back(std::move(incoming));
  direct_connect(*node->ctx, parse_dotted_address("203.0.113.9"), 4242);
  EXPECT_EQ(node->pending(), PENDING_OUTGOING_MAX + 1);
}

TEST_F(AdmissionTest, FailedDirectLinkIsDroppedWithItsLine) {
  make_nodes(opts(0, 111), opts(1, 112));
  // A port nobody listens on: take one from a listener and close it.
  uint16_t closed_port;
  {
    net_test::loopback_listener l;
    closed_port = l.port;
  }
  direct_connect(*client->ctx, net_test::loopback_address(), closed_port);
  ASSERT_TRUE(drive({client.get()}, [&] { return client->pending() == 0; }, 100000));
  EXPECT_TRUE(client->log.has(LOG_WARNING, failed_connect())) << client->log.dump();
  EXPECT_EQ(client->dropped, std::vector<int32_t>{CLOSE_CANNOT_CONNECT});
}

}  // namespace
