// Command line of the key tool: the options, the help texts and the one
// way errors are reported, shared by the commands.
#pragma once
#include <string>
#include <vector>

#include "common/printf_check.h"

// Process exit statuses of kestakey.
enum : int { KEYTOOL_OK = 0, KEYTOOL_FAIL = 1, KEYTOOL_USAGE = 2 };

struct keytool_options {
  std::string command;             // "" when only --help (or nothing) was given
  std::vector<std::string> args;   // the words after the command that are no options
  unsigned bits = 2048;            // init: modulus size, checked to be 1024..4096
  bool force = false;
  bool no_password = false;
  bool pending = false;
  bool help = false;
  bool has_name = false;
  std::string name;
  bool has_nick = false;  // init: the nick of a new profile
  std::string nick;
  std::string password_file;
};

// Fills o from the command line. KEYTOOL_OK, or KEYTOOL_USAGE after a
// message on standard error (an unknown option, a missing value, an option
// the command does not take).
[[nodiscard]] int keytool_parse(int argc, char** argv, keytool_options& o);

// The tool's usage text.
const char* keytool_usage();
// The help text of a command, or nullptr for an unknown command.
const char* keytool_command_help(const std::string& command);
// The password options' help, for commands that read the private key.
const char* keytool_password_help();
// Whether the command reads or writes the private key, and so needs a password.
bool keytool_takes_password(const std::string& command);

// "kestakey: <message>" and a line feed on standard error.
KESTA_PRINTF(1, 2) void keytool_error(const char* fmt, ...);
