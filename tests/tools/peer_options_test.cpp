// The command line of kestapeer, parsed in-process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/kestapeer/peer_options.h"

namespace {

// Feeds word lists to the kestapeer option parser in-process and checks the resulting options or
// the refusal, along with the host splitter, the help lookup and the joining of search words. The
// helper puts a program name in front, as a real argv has. It adds no null pointer at the end, so
// the parser must go by the count. The words are gone when the helper returns while the tests
// still read the options, which therefore have to own their text.
int parse(std::vector<std::string> words, peer_options& o) {
  std::vector<char*> argv{const_cast<char*>("kestapeer")};
  for (auto& w : words) argv.push_back(w.data());
  return peer_parse(int(argv.size()), argv.data(), o);
}

// Without a port the result is 1337. 65535 is the highest port taken; 65536 must be refused and
// not wrap round to 0.
TEST(PeerOptions, HostAndPort) {
  struct {
    const char* text;
    bool ok;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"example.org", true, "example.org", 1337},
      {"127.0.0.1:4000", true, "127.0.0.1", 4000},
      {"h:65535", true, "h", 65535},
      {"h:0", false, "", 0},
      {"h:65536", false, "", 0},
      {"h:", false, "", 0},
      {"h:12x", false, "", 0},
      {":1337", false, "", 0},
  };
  for (const auto& c : cases) {
    std::string host;
    uint16_t port = 0;
    EXPECT_EQ(peer_parse_host(c.text, host, port), c.ok) << c.text;
    // After a refusal the outputs are not looked at, so the empty host and port 0 in those rows
    // are fillers.
    if (c.ok) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    }
  }
  std::string host;
  uint16_t port;
  EXPECT_FALSE(peer_parse_host(std::string(256, 'a'), host, port));
}

// The waiting time depends on the command: 5 seconds for get and msg, 60 for push, unless --wait
// is given.
TEST(PeerOptions, OptionsGoAnywhereAndDefaultsFollowTheCommand) {
  peer_options o;
  ASSERT_EQ(parse({"--dir", "/n", "srv:99", "get", "5", "a.bin", "-o", "x", "--from=ABC"}, o), PEER_OK);
  EXPECT_EQ(o.dir, "/n");
  EXPECT_EQ(o.host, "srv");
  EXPECT_EQ(o.port, 99);
  EXPECT_EQ(o.command, "get");
  EXPECT_EQ(o.args, (std::vector<std::string>{"5", "a.bin"}));
  EXPECT_EQ(o.output, "x");
  EXPECT_EQ(o.from, "ABC");
  EXPECT_EQ(o.wait_seconds, 5);

  peer_options p;
  ASSERT_EQ(parse({"h", "push", "f", "--to", "srv", "-v", "-v", "--fast"}, p), PEER_OK);
  EXPECT_EQ(p.wait_seconds, 60);
  EXPECT_EQ(p.verbose, 2);
  EXPECT_TRUE(p.fast);
  // The first result must not change when a second line is parsed into another object.
  EXPECT_FALSE(o.fast);

  // After "--" a word that starts with '-' is text.
  peer_options m;
  // The wait stays at 5 because --wait comes after the separator and is kept as an argument.
  ASSERT_EQ(parse({"h", "msg", "srv", "--", "-- hi", "--wait"}, m), PEER_OK);
  EXPECT_EQ(m.args, (std::vector<std::string>{"srv", "-- hi", "--wait"}));
  EXPECT_EQ(m.wait_seconds, 5);
}

TEST(PeerOptions, Refusals) {
  struct {
    std::vector<std::string> words;
  } cases[] = {
      {{"h"}},                                 // no command
      {{"h", "nope"}},                         // unknown command
      {{"h", "info", "x"}},                    // too many words
      {{"h", "get", "1"}},                     // too few
      {{"h", "search"}},                       // no terms
      {{"h", "whois", "n", "--json"}},         // an option of another command
      {{"h", "keys", "-o", "f"}},
      {{"h", "search", "x", "--wait"}},        // missing value
      {{"h", "search", "x", "--wait", "-1"}},  // not a number of seconds
      {{"h", "search", "x", "--json=1"}},      // a flag with a value
      {{"h", "push", "f"}},                    // push without --to
      {{"h", "browse", "docs"}},               // not a path
      {{"h", "info", "--nick", std::string(32, 'n')}},
      {{"h", "info", "--dir"}},
      {{"h", "info", "-x"}},
  };
  for (const auto& c : cases) {
    std::string line;
    // Joins the words so that a failure shows which command line was accepted.
    for (const auto& w : c.words) line += w + " ";
    peer_options o;
    EXPECT_EQ(parse(c.words, o), PEER_USAGE) << line;
  }
}

// Help needs neither a host nor the command's arguments. An unknown command leaves the name empty.
TEST(PeerOptions, HelpFindsTheCommand) {
  struct {
    std::vector<std::string> words;
    const char* command;
  } cases[] = {
      {{"--help"}, ""},
      {{"get", "--help"}, "get"},
      {{"host", "push", "-h"}, "push"},
      {{"host", "frob", "--help"}, ""},
  };
  for (const auto& c : cases) {
    peer_options o;
    ASSERT_EQ(parse(c.words, o), PEER_OK);
    EXPECT_TRUE(o.help);
    EXPECT_EQ(o.command, c.command);
  }
  EXPECT_NE(peer_command_help("browse"), nullptr);
  EXPECT_EQ(peer_command_help("frob"), nullptr);
}

// A word with a blank or tab is quoted so that it stays one term.
TEST(PeerOptions, QueryWordsKeepTheirBlanks) {
  EXPECT_EQ(peer_join_query({"foo", "bar"}), "foo bar");
  EXPECT_EQ(peer_join_query({"two words", "x"}), "\"two words\" x");
  EXPECT_EQ(peer_join_query({"tab\there"}), "\"tab\there\"");
  // The operator's own quotes are left alone.
  EXPECT_EQ(peer_join_query({"\"as is\" y"}), "\"as is\" y");
}

}  // namespace
