// Command line of kestapeer: the options, the commands with their help
// texts, and the checks that a command got what it needs.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "common/printf_check.h"

// Process exit statuses of kestapeer.
enum : int { PEER_OK = 0, PEER_FAIL = 1, PEER_USAGE = 2 };

constexpr uint16_t PEER_DEFAULT_PORT = 1337;

struct peer_options {
  std::string dir;                // --dir; empty: the folder of the program
  std::string host;               // from HOST[:PORT]
  uint16_t port = PEER_DEFAULT_PORT;
  std::string command;            // "" with only --help (or nothing)
  std::vector<std::string> args;  // the words after the command
  int wait_seconds = -1;          // --wait; -1: the command's default
  bool json = false;              // --json
  std::string output;             // -o / --output (get)
  std::string to;                 // --to (push)
  std::string from;               // --from (get): client id of the node holding the file
  std::string nick;               // --nick: the nick this run uses
  bool listen = false;            // --listen: keep the profile's listener and relaying
  bool fast = false;              // --fast: fast links for this run, whatever the profile says
  int verbose = 0;                // -v: the node's log on standard error (twice: debug lines)
  std::string log_file;           // --log FILE
  std::string password_file;      // --password-file FILE
  bool help = false;
  // Which options were given, so a command can refuse those it does not take.
  std::vector<std::string> given;
};

// Fills o from the command line. PEER_OK, or PEER_USAGE after a message on
// standard error (unknown option, missing or bad value, wrong number of
// words, an option the command does not take). With --help the command
// words are optional and nothing else is checked.
[[nodiscard]] int peer_parse(int argc, char** argv, peer_options& o);

// Splits "HOST[:PORT]"; false for an empty host, a host over 255
// characters or a port that is not 1..65535.
[[nodiscard]] bool peer_parse_host(const std::string& text, std::string& host, uint16_t& port);

// The tool's usage text, and the help of one command (nullptr if unknown).
const char* peer_usage();
const char* peer_command_help(const std::string& command);

// The --wait a command uses when none was given, in seconds.
int peer_default_wait(const std::string& command);

// The words of a search joined into one query; a word holding a blank
// is quoted so it stays one term (unless it has quotes of its own).
std::string peer_join_query(const std::vector<std::string>& words);

// "kestapeer: <message>" and a line feed on standard error.
KESTA_PRINTF(1, 2) void peer_error(const char* fmt, ...);
