/*
 * Turns small profile texts into a loaded node and compares the result: the parsed values in prof,
 * the settings store behind them and the state derived from both. The profile tests write the
 * file, set rng.bytes_needed to zero and only then call profile_load, which may have to generate a
 * client id. The reload tests go on to change the store or the file and call profile_reload,
 * showing which side wins and which live state survives. A separate table pins the connection
 * speeds at which the number of passes changes.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "core/node.h"
#include "net/listen.h"
#include "platform/socket.h"
#include "tests/core/core_test_util.h"

namespace {

// Without a route key the value follows conspeed: 64 gives 0 and 65 gives 1. The empty profile
// gives 1 because conspeed then takes its default of 128. A route key in the file wins either way,
// as the last two cases show.
TEST(ProfileTest, RouteDefaultsFromConspeed) {
  struct Case {
    const char* profile;
    int32_t route;
  } cases[] = {
      {"conspeed=64\n", 0}, {"conspeed=65\n", 1}, {"", 1}, {"conspeed=65\nroute=0\n", 0}, {"conspeed=1\nroute=1\n", 1},
  };
  for (const Case& c : cases) {
    temp_node t;
    t.write_profile(c.profile);
    t.n->rng.bytes_needed = 0;
    profile_load(*t.n);
    EXPECT_EQ(t.n->prof.route, c.route) << c.profile;
  }
}

// A nick starting with # or & is dropped to an empty string rather than stripped of its first
// character, while a leading dot is kept. Forty characters are cut to 31.
TEST(ProfileTest, NickRules) {
  struct Case {
    std::string nick;
    std::string want;
  } cases[] = {
      {"alice", "alice"},
      {"#chan", ""},
      {"&x", ""},
      {std::string(40, 'n'), std::string(31, 'n')},
      {".hidden", ".hidden"},
  };
  for (const Case& c : cases) {
    temp_node t;
    t.write_profile("nick=" + c.nick + "\n");
    t.n->rng.bytes_needed = 0;
    profile_load(*t.n);
    EXPECT_EQ(t.n->prof.nick, c.want) << c.nick;
  }
}

TEST(ProfileTest, ClientIdValidation) {
  struct Case {
    const char* value;
    bool kept;
  } cases[] = {
      {"000102030405060708090A0B0C0D0E0F", true},
      {"000102030405060708090A0B0C0D0E0F99", true},  // cut to 32 digits
      {"000102030405060708090a0b0c0d0e0f", false},   // lower case is refused
      {"000102030405060708090A0B0C0D0E", false},     // too short
      {"", false},
      {"00010203040506070809XA0B0C0D0E0F", false},
  };
  for (const Case& c : cases) {
    temp_node t;
    t.write_profile(std::string("clientid128=") + c.value + "\n");
    t.n->rng.bytes_needed = 0;
    profile_load(*t.n);
    // The store and prof are compared separately because they can differ: a 34-digit value stays
    // whole in the store while client_id_text holds its first 32 digits.
    const char* stored = t.n->settings->get_string("clientid128", "");
    EXPECT_EQ(std::strlen(t.n->prof.client_id_text), 32u);
    if (c.kept) {
      EXPECT_STREQ(stored, c.value);
      EXPECT_STREQ(t.n->prof.client_id_text, "000102030405060708090A0B0C0D0E0F") << c.value;
      // Byte 10 comes from digits 20 and 21 of the text, "0A", so this checks the decoded bytes as
      // well as the text.
      EXPECT_EQ(t.n->prof.client_id[10], 0x0A);
    } else {
      // A refused value is replaced by a generated id that is also put in the store, leaving it
      // dirty so that a later save writes it out.
      EXPECT_STREQ(stored, t.n->prof.client_id_text);
      EXPECT_TRUE(t.n->settings->dirty()) << c.value;
      for (const char* p = stored; *p; p++) EXPECT_TRUE((*p >= '0' && *p <= '9') || (*p >= 'A' && *p <= 'F'));
    }
  }
}

// Without a network name the pre-shared key flag reads back as 0 even though the file says 1. A
// name alone keys the cipher; stealth needs both the name and the flag.
TEST(ProfileTest, NetworkNameAndStealthFlags) {
  struct Case {
    const char* profile;
    bool named;
    int32_t psk;
  } cases[] = {
      {"networkname=\npresharedkey=1\n", false, 0},
      {"networkname=mesh\n", true, 0},
      {"networkname=mesh\npresharedkey=1\n", true, 1},
  };
  for (const Case& c : cases) {
    temp_node t;
    t.write_profile(c.profile);
    t.n->rng.bytes_needed = 0;
    profile_load(*t.n);
    EXPECT_EQ(t.n->network_name_set, c.named) << c.profile;
    EXPECT_EQ(t.n->presharedkey, c.psk) << c.profile;
    EXPECT_EQ(t.n->network_cipher.keyed, c.named) << c.profile;
    EXPECT_EQ(t.n->stealth(), c.named && c.psk != 0);
  }
}

TEST(ProfileTest, ValuesAndDefaults) {
  temp_node t;
  // The 300-character name must come back cut to 255. Keys absent from this text, such as conspeed
  // and throttlesend, show their defaults below.
  t.write_profile("loglevel=5\nlogflushauto=1\nforceip_name=" + std::string(300, 'h') +
                  "\nkeydistflags=1\nthrottleflag=3\n");
  t.n->rng.bytes_needed = 0;
  profile_load(*t.n);
  const profile_values& p = t.n->prof;
  EXPECT_EQ(t.n->log.threshold, 5);
  EXPECT_TRUE(t.n->log.flush_each_line);
  EXPECT_EQ(p.forceip_name.size(), 255u);
  EXPECT_EQ(p.forceip_mode, 2);
  EXPECT_EQ(p.conspeed, 128);
  EXPECT_EQ(p.downloadflags, 7);
  EXPECT_EQ(p.keydistflags, 1);
  EXPECT_EQ(p.throttleflag, 3);
  EXPECT_EQ(p.throttlesend, 12);
  EXPECT_EQ(p.throttlerecv, 12);
  EXPECT_TRUE(t.logged("loading config from " + t.n->profile_base + ".pr0"));
}

// The mesh keys, by the names the README gives them, and their defaults.
TEST(ProfileTest, MeshLinkKeys) {
  struct Case {
    const char* profile;
    int32_t relayhigherttl, linkusertimeout, linktimeout, replacestale;
  } cases[] = {
      {"", 0, 120, 0, 0},
      {"relayhigherttl=1\nlinkusertimeout=30\nlinktimeout=90\nreplacestale=1\n", 1, 30, 90, 1},
      {"linkusertimeout=0\n", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    temp_node t;
    t.write_profile(c.profile);
    t.n->rng.bytes_needed = 0;
    profile_load(*t.n);
    const profile_values& p = t.n->prof;
    EXPECT_EQ(p.relayhigherttl, c.relayhigherttl) << c.profile;
    EXPECT_EQ(p.linkusertimeout, c.linkusertimeout) << c.profile;
    EXPECT_EQ(p.linktimeout, c.linktimeout) << c.profile;
    EXPECT_EQ(p.replacestale, c.replacestale) << c.profile;
  }
}

TEST(ProfileTest, ReloadSavesDirtyStoreBeforeReading) {
  temp_node t;
  t.write_profile("nick=first\nclientid128=000102030405060708090A0B0C0D0E0F\n");
  t.n->rng.bytes_needed = 0;
  profile_load(*t.n);
  // The valid client id means nothing was generated, so the store starts unchanged and only the
  // set_string below makes it dirty.
  EXPECT_FALSE(t.n->settings->dirty());
  // An edit of the file meanwhile is overwritten by the values in memory.
  t.n->settings->set_string("nick", "memory");
  t.write_profile("nick=edited\n");
  profile_reload(*t.n);
  EXPECT_EQ(t.n->prof.nick, "memory");
  EXPECT_NE(t.read_profile().find("nick=memory"), std::string::npos);
}

// The cases sit on both sides of each step: 63 and 64, 383 and 384, 1599 and 1600, 19999 and
// 20000.
TEST(RunPassesTest, ByConspeed) {
  struct Case {
    int32_t conspeed;
    int passes;
  } cases[] = {{0, 1},    {63, 1},   {64, 2},    {383, 2},   {384, 3},
               {1599, 3}, {1600, 5}, {19999, 5}, {20000, 8}, {1000000, 8}};
  for (const Case& c : cases) EXPECT_EQ(run_passes_for(c.conspeed), c.passes) << c.conspeed;
}

}  // namespace

namespace {

// A port nothing listens on right now.
uint16_t free_port() {
  socket_handle s;
  // Binding to port 0 lets the system choose a port. A return of 0 means failure, which the caller
  // must check.
  if (s.create_tcp() != 0 || s.bind_any(0) != 0) return 0;
  return s.local_port();
}

TEST(ProfileTest, ReloadKeepsTheListenerAndItsPort) {
  temp_node t;
  const uint16_t port = free_port();
  ASSERT_NE(port, 0);
  t.write_profile("port=" + std::to_string(port) + "\n");
  t.n->rng.bytes_needed = 0;
  profile_load(*t.n);
  start_listener(*t.n);
  ASSERT_TRUE(t.n->listener && t.n->listener->listening());
  const C_Listen* before = t.n->listener.get();
  ASSERT_TRUE(t.n->settings->save());  // the generated client id; the edit below then stands

  // The new port must differ from the bound one and stay in range, so 65535 is followed by 1024
  // instead of 65536.
  t.write_profile("port=" + std::to_string(port == 65535 ? 1024 : port + 1) + "\n");
  profile_reload(*t.n);
  // The store shows the new port, which proves the file was read again; the listener object and
  // its bound port must still be the old ones.
  EXPECT_EQ(t.n->settings->get_int("port", 0), port == 65535 ? 1024 : port + 1);
  EXPECT_EQ(t.n->listener.get(), before);
  EXPECT_EQ(t.n->listen_port, port);
  EXPECT_EQ(t.n->listener->bound_port(), port);
}

// A reload applies a changed connectto list: unchanged entries keep their
// state (the tag their links carry), removed ones go, new ones are due.
TEST(ProfileTest, ReloadAppliesTheConnecttoList) {
  temp_node t;
  // Giving a valid client id keeps the store clean. Otherwise the generated id would make the
  // reload save the old values over the edited file.
  t.write_profile("clientid128=000102030405060708090A0B0C0D0E0F\nconnectto=10.77.0.1; 10.77.0.2:99 ;bad:port\n");
  t.n->rng.bytes_needed = 0;
  profile_load(*t.n);
  auto names = [&] {
    std::vector<std::string> v;
    for (const auto& e : t.n->mesh.entries) v.push_back(e.name);
    return v;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"10.77.0.1:1337", "10.77.0.2:99"}));
  EXPECT_TRUE(t.logged("connectto: ignoring the entry \"bad:port\""));
  // The tag and a planted failure count mark the second entry. After the reload it stands first in
  // the list, so both must follow the entry's name and not its index.
  const uint32_t kept_tag = t.n->mesh.entries[1].tag;
  t.n->mesh.entries[1].failures = 3;

  t.write_profile("clientid128=000102030405060708090A0B0C0D0E0F\nconnectto=10.77.0.2:99;hub.example\n");
  profile_reload(*t.n);
  EXPECT_EQ(names(), (std::vector<std::string>{"10.77.0.2:99", "hub.example:1337"}));
  EXPECT_EQ(t.n->mesh.entries[0].tag, kept_tag);
  EXPECT_EQ(t.n->mesh.entries[0].failures, 3);

  // A profile with no connectto key at all empties the list, so earlier entries do not linger.
  t.write_profile("clientid128=000102030405060708090A0B0C0D0E0F\n");
  profile_reload(*t.n);
  EXPECT_TRUE(t.n->mesh.entries.empty());
}

}  // namespace
