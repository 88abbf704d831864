/*
 * Turns the command line into a keytool_options and holds the help texts and the error printer
 * that the whole tool uses. The parser checks that each option belongs to the command and that its
 * value is well formed, but it accepts an unknown command without options and any number of plain
 * arguments; kestakey_main judges those afterwards. Messages are printed where the fault is found,
 * so a caller only passes on KEYTOOL_USAGE.
 */
#include "tools/kestakey/keytool_options.h"

#include <cstdarg>
#include <cstdio>

namespace {

const char kUsage[] =
    "usage: kestakey <command> [options] [DIR]\n"
    "\n"
    "Creates and manages the key files of a kestasrv node in DIR (default: the\n"
    "directory that holds kestakey).\n"
    "\n"
    "commands:\n"
    "  init [DIR]        create the random seed (kestasrv.ini) and a new key pair\n"
    "                    (default.pr4)\n"
    "  export [DIR]      write the node's public key block to standard output\n"
    "  trust FILE [DIR]  add the public key blocks of FILE to DIR/default.pr3\n"
    "  list [DIR]        show the trusted and pending public keys\n"
    "  seed [DIR]        create or renew the random seed only\n"
    "  check [DIR]       check DIR as the server would use it, without running it\n"
    "\n"
    "DIR defaults to $KESTA_HOME when it is set.\n"
    "'kestakey <command> --help' describes the options of a command.\n";

// Kept apart from the command texts because it is printed after the help of each command for which
// keytool_takes_password is true.
const char kPasswordOptions[] =
    "  --password-file FILE  read the password from the first line of FILE\n"
    "  --no-password         use the empty password\n"
    "  Without either, the password is asked on the terminal (echo off).\n";

// Pairs a command's name, as typed, with its full help text. Both point to string literals, so the
// pointers handed out stay valid for the whole run.
struct command_help {
  const char* name;
  const char* text;
};

// A name listed here is a known command to kestakey_main, so a new command needs an entry here, a
// branch there and, if it has options of its own, a rule in option_allowed.
const command_help kHelp[] = {
    {"init",
     "usage: kestakey init [--bits N] [--nick NICK] [--password-file FILE | --no-password] [--force] [DIR]\n"
     "\n"
     "Creates DIR/kestasrv.ini with a random seed (section [config], rngseedn)\n"
     "and a new RSA key pair with e = 65537 as DIR/default.pr4, encrypted under\n"
     "the password. New files are readable by their owner only. An existing key\n"
     "or seed is never replaced without --force.\n"
     "\n"
     "Without a DIR/default.pr0 it also writes a small profile: the nick and\n"
     "how the password is found (--no-password: storepass=1 and an empty\n"
     "keypass; --password-file: keypassfile naming FILE), so that the server\n"
     "and kestapeer start without asking. An existing profile is kept.\n"
     "\n"
     "  --bits N              modulus size, 1024..4096 (default 2048)\n"
     "  --nick NICK           the nick of a new profile (default: the name of DIR)\n"
     "  --force               replace an existing key and seed\n"},
    {"export",
     "usage: kestakey export [--name NAME] [--password-file FILE | --no-password] [DIR]\n"
     "\n"
     "Writes the public key block of DIR/default.pr4 to standard output, in\n"
     "the form another node's 'kestakey trust' reads. The private key file is\n"
     "encrypted, so its password is needed; without an option the password\n"
     "the profile names (keypassfile, keypass) and the empty password are\n"
     "tried before asking.\n"
     "\n"
     "  --name NAME           the name in the block (at most 15 characters);\n"
     "                        default: the nick of DIR/default.pr0, else unknown\n"},
    {"trust",
     "usage: kestakey trust [--pending] FILE [DIR]\n"
     "\n"
     "Adds the public key blocks of FILE (another node's export, or a whole\n"
     "public key file) to DIR/default.pr3. Keys already trusted or pending are\n"
     "skipped; blocks marked pending in FILE stay pending. FILE must be\n"
     "readable to its end: a damaged block adds nothing. A running server\n"
     "notices the changed file within a second and loads the keys.\n"
     "\n"
     "  --pending             add the keys as pending instead of trusted\n"},
    {"list",
     "usage: kestakey list [DIR]\n"
     "\n"
     "Prints each key of DIR/default.pr3 as 'trusted' or 'pending', its hash\n"
     "(40 hex digits) and its name, in the order the server loads them.\n"},
    {"seed",
     "usage: kestakey seed [DIR]\n"
     "\n"
     "Creates or renews the random seed (rngseedn in section [config] of\n"
     "DIR/kestasrv.ini), keeping everything else in that file.\n"},
    {"check",
     "usage: kestakey check [DIR]\n"
     "\n"
     "Checks DIR without running the server: the random seed, the private key\n"
     "with the password source the profile names, the trusted keys, every\n"
     "profile value (unknown keys are named, with the nearest known one), the\n"
     "share folders, the download folder, the port, and that the secret files\n"
     "are owner-only. Prints one line per problem and exits 1, or exits 0 when\n"
     "all is well.\n"},
};

// Exact, case-sensitive match; null means that the command does not exist, and kestakey_main
// depends on that.
const char* find_help(const std::string& cmd) {
  for (const command_help& h : kHelp)
    if (cmd == h.name) return h.text;
  return nullptr;
}

// The options each command takes.
bool option_allowed(const std::string& cmd, const std::string& opt) {
  // An option missing from these rules is refused for every command, so a new one must be added
  // here as well as in parse. An unknown command takes no option but help, so "kestakey foo --bits
  // 2048" is reported as foo not taking --bits.
  if (opt == "--help") return true;
  if (opt == "--password-file" || opt == "--no-password") return keytool_takes_password(cmd);
  if (opt == "--bits" || opt == "--force") return cmd == "init";
  if (opt == "--name") return cmd == "export";
  if (opt == "--nick") return cmd == "init";
  if (opt == "--pending") return cmd == "trust";
  return false;
}

bool parse_bits(const std::string& s, unsigned& out) {
  // Five digits at most keep v at or below 99999, so the multiplication cannot overflow. The limit
  // also counts leading zeros: "02048" is accepted, "002048" is not.
  if (s.empty() || s.size() > 5) return false;
  unsigned v = 0;
  for (char c : s) {
    // Only plain digits pass, so signs, spaces and hexadecimal forms are refused. "2048" builds up
    // as 2, 20, 204, 2048.
    if (c < '0' || c > '9') return false;
    v = v * 10 + unsigned(c - '0');
  }
  // Stored even when the range test then fails, so out may be used only after a true result.
  out = v;
  return v >= 1024 && v <= 4096;
}

// Returns KEYTOOL_OK, or KEYTOOL_USAGE after a message.
int parse(int argc, char** argv, keytool_options& o) {
  int i = 1;
  // The command is recognised only as the very first argument. In "kestakey --help init" it stays
  // empty and init becomes a plain argument, so the general usage is shown.
  if (i < argc && argv[i][0] != '-') o.command = argv[i++];
  for (; i < argc; i++) {
    std::string a = argv[i];
    // A lone "-" and an empty string count as plain arguments, not as options. Options and plain
    // arguments may be mixed in any order.
    if (a.empty() || a[0] != '-' || a == "-") {
      o.args.push_back(a);
      continue;
    }
    // Everything after "--" is taken literally, which allows a file or directory whose name starts
    // with a dash. The inner loop uses up the rest, so the outer one must end here.
    if (a == "--") {
      for (i++; i < argc; i++) o.args.push_back(argv[i]);
      break;
    }
    // Handled before the command rules, so it also works without a command. Parsing goes on, so a
    // wrong option later in the line still gives a usage error instead of the help.
    if (a == "--help" || a == "-h") {
      o.help = true;
      continue;
    }
    if (o.command.empty()) {
      keytool_error("unknown option %s (see kestakey --help)", a.c_str());
      return KEYTOOL_USAGE;
    }
    // Runs before any value is fetched, so an option that does not fit the command is named as
    // such and not reported as lacking a value.
    if (!option_allowed(o.command, a)) {
      keytool_error("%s does not take %s (see kestakey %s --help)", o.command.c_str(), a.c_str(),
                    o.command.c_str());
      return KEYTOOL_USAGE;
    }
    bool takes_value = a == "--bits" || a == "--password-file" || a == "--name" || a == "--nick";
    // This test is what makes the argv[++i] reads below stay inside the array. An option added
    // with a value must also be listed in takes_value. The next argument is taken as the value
    // whatever it looks like, even with a leading dash.
    if (takes_value && i + 1 >= argc) {
      keytool_error("%s needs a value", a.c_str());
      return KEYTOOL_USAGE;
    }
    if (a == "--bits") {
      if (!parse_bits(argv[++i], o.bits)) {
        // argv[i] is already the value here, since the increment took place in the condition
        // above.
        keytool_error("--bits must be a number from 1024 to 4096, not '%s'", argv[i]);
        return KEYTOOL_USAGE;
      }
    } else if (a == "--password-file") {
      o.password_file = argv[++i];
    } else if (a == "--name") {
      o.name = argv[++i];
      // The flag records that the option was given, so that --name \"\" means an empty name and
      // does not fall back to the profile's nick. has_nick does the same for --nick.
      o.has_name = true;
    } else if (a == "--nick") {
      o.nick = argv[++i];
      o.has_nick = true;
    } else if (a == "--no-password") {
      o.no_password = true;
    } else if (a == "--force") {
      o.force = true;
    } else if (a == "--pending") {
      o.pending = true;
    }
  }
  // Checked after the loop because the two may come in either order.
  if (o.no_password && !o.password_file.empty()) {
    keytool_error("--password-file and --no-password exclude each other");
    return KEYTOOL_USAGE;
  }
  return KEYTOOL_OK;
}

}  // namespace

int keytool_parse(int argc, char** argv, keytool_options& o) { return parse(argc, argv, o); }

const char* keytool_usage() { return kUsage; }

const char* keytool_command_help(const std::string& command) { return find_help(command); }

const char* keytool_password_help() { return kPasswordOptions; }

// Decides both which commands accept the password options and which show their help, so the two
// cannot drift apart.
bool keytool_takes_password(const std::string& cmd) { return cmd == "init" || cmd == "export"; }

// Adds the program name and the newline itself, so messages are passed without either: "%s needs a
// value" with "--bits" prints "kestakey: --bits needs a value". The arguments go to vfprintf
// unchecked and must match the format; a std::string has to be passed through c_str().
void keytool_error(const char* fmt, ...) {
  std::fputs("kestakey: ", stderr);
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fputc('\n', stderr);
}
