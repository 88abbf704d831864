/*
 * Turns argv into a peer_options and refuses a command line the chosen command could not run with.
 * Static tables drive this: one row per command and one per option give the argument counts, the
 * value rules, the permitted options and the help texts. peer_parse first walks argv, storing
 * options through apply_option and collecting the other words, then reads those words as host,
 * command and arguments. Checks that depend on the command wait for that second step, because
 * options may stand before or after it. Errors go out through peer_error and come back as
 * PEER_USAGE; nothing here ends the process.
 */
#include "tools/kestapeer/peer_options.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The defaults named in this text are typed by hand: 1337 repeats PEER_DEFAULT_PORT, and the
// --wait defaults in the command texts below repeat peer_default_wait. A change to either constant
// has to be made here as well.
const char kUsage[] =
    "usage: kestapeer [options] HOST[:PORT] COMMAND [ARGS...]\n"
    "\n"
    "A short-lived node of the mesh: it links to one server (port 1337 unless\n"
    "given), runs one command and exits. Its node folder (--dir, default the\n"
    "folder of the kestapeer program) holds its own seed, key and trusted keys,\n"
    "prepared with kestakey, and its profile default.pr0.\n"
    "\n"
    "commands:\n"
    "  info                 what the server tells a new link: link settings, ping, node entry\n"
    "  whois NICK           ask a node who it is\n"
    "  msg NICK TEXT...     send a private message and show the answers\n"
    "  search TERMS...      keyword search; prints the results\n"
    "  browse PATH          list a directory: /, /NICK/, /NICK/dir/, /NICK/dir/*s\n"
    "  get ID NAME          fetch file ID called NAME (resumes when run again)\n"
    "  push FILE --to NICK  offer a local file to a node and serve it\n"
    "  keys                 announce this node's key and show the key that comes back\n"
    "\n"
    "options:\n"
    "  --dir DIR            node folder of this peer (default: the program's folder)\n"
    "  --nick NICK          nick for this run (default: the profile's nick, or\n"
    "                       kestapeer-XXXXXXXX from the client id)\n"
    "  --wait SECONDS       how long to wait for answers (see each command)\n"
    "  --password-file FILE read the private key password from the first line of FILE\n"
    "                       (default: keypass of the profile with storepass=1, else a prompt)\n"
    "  --listen             keep the profile's listener and relaying (default: neither)\n"
    "  --fast               fast links for this run (as fastlinks=1 in the profile)\n"
    "  -v, --verbose        the node's log on standard error (-v -v: debug lines too)\n"
    "  --log FILE           append the node's log to FILE\n"
    "  -h, --help           this text; COMMAND --help explains one command\n"
    "\n"
    "Exit status: 0 success, 1 failure (with a one-line reason), 2 usage error.\n";

// One row of kCommands. The argument counts cover the words after the command name, so host and
// command are not included; min_args equal to max_args means an exact number.
struct command_info {
  const char* name;
  int min_args;
  int max_args;  // -1: no limit
  // Matched by listed() as whole words against the long names in peer_options::given, so an option
  // must stand here in its long form; a short form alone would not admit it.
  const char* options;  // the command options it takes, space separated
  const char* help;
};

// A row makes a command known to the parser and gives it its help. Rules a row cannot express are
// coded by name elsewhere: the longer wait of push in peer_default_wait, the required --to of push
// and the leading slash of browse in peer_parse.
const command_info kCommands[] = {
    {"info", 0, 0, "--wait",
     "usage: kestapeer [options] HOST[:PORT] info [--wait SECONDS]\n"
     "\n"
     "Links to the server and prints what it tells a new link: the server's key,\n"
     "its link settings (send buffer, saturation, the address it sees us from),\n"
     "its ping (nick, advertised port and address) and its node entry (nick,\n"
     "client id, speed, shared files). Ends when all three arrived, or after\n"
     "--wait seconds (default 5) with what did; a server without a public nick\n"
     "sends no node entry.\n"},
    {"whois", 1, 1, "--wait",
     "usage: kestapeer [options] HOST[:PORT] whois NICK [--wait SECONDS]\n"
     "\n"
     "Sends \"/whois\" to NICK (a nick, a client id or a key hash in hex) and prints\n"
     "the answer line \"/iam/...\". Fails when none comes within --wait seconds\n"
     "(default 5).\n"},
    {"msg", 2, -1, "--wait",
     "usage: kestapeer [options] HOST[:PORT] msg NICK TEXT... [--wait SECONDS]\n"
     "\n"
     "Sends a private message to NICK and prints the answers: chat lines addressed\n"
     "to this peer and the acknowledgement (chat reply) with the answering nick.\n"
     "Fails when nothing comes within --wait seconds (default 5).\n"},
    {"search", 1, -1, "--wait --json",
     "usage: kestapeer [options] HOST[:PORT] search TERMS... [--wait SECONDS] [--json]\n"
     "\n"
     "Keyword search through the mesh: a file matches when every term is in its\n"
     "name or directory; \"quoted words\" are one term, and a word that holds a\n"
     "blank is quoted for you. Collects replies for --wait seconds (default 5)\n"
     "and prints them as a table per answering node (ID, SIZE, TIME in UTC,\n"
     "NAME, META), or with --json one JSON object per result and line as they\n"
     "arrive. Fails when no result came.\n"},
    {"browse", 1, 1, "--wait --json",
     "usage: kestapeer [options] HOST[:PORT] browse PATH [--wait SECONDS] [--json]\n"
     "\n"
     "Lists a directory of a node's share: / (the nodes), /NICK/ (top level),\n"
     "/NICK/dir/ (one directory), /NICK/dir/*s (everything below it), /NICK/di*\n"
     "(entries starting with di). Output as for search.\n"},
    {"get", 2, 2, "-o --output --from --wait",
     "usage: kestapeer [options] HOST[:PORT] get ID NAME [-o FILE] [--from CLIENTID]\n"
     "\n"
     "Fetches the file with id ID whose name is NAME, as search or browse print\n"
     "them (NAME may be the whole result path; only its last part is checked by\n"
     "the server). The file is asked of the server's client id, learnt from its\n"
     "node entry within --wait seconds (default 5), or of --from CLIENTID (32 hex\n"
     "digits) for a file another node of the mesh holds.\n"
     "It is written to NAME in the current folder, or to -o FILE (a folder keeps\n"
     "the name). A FILE.KESTASTATE beside it makes a broken transfer resume when\n"
     "the same command runs again: chunks already present are not asked for. The\n"
     "SHA-1 announced by the server is checked at the end; the file gets the\n"
     "server's modification time. Progress goes to standard error.\n"},
    {"push", 1, 1, "--to --wait",
     "usage: kestapeer [options] HOST[:PORT] push FILE --to NICK|CLIENTID [--wait SECONDS]\n"
     "\n"
     "Offers FILE to the node named by --to (its nick, or its client id as 32 hex\n"
     "digits) with an upload request, then serves the chunks it asks for until it\n"
     "reports that it has the whole file. Fails when the node asks for nothing\n"
     "for --wait seconds (default 60). Progress goes to standard error.\n"},
    {"keys", 0, 0, "--wait",
     "usage: kestapeer [options] HOST[:PORT] keys [--wait SECONDS]\n"
     "\n"
     "Announces this node's public key to the mesh and prints the key that comes\n"
     "back (name, key hash, size) and what this node did with it (as its profile's\n"
     "keydistflags say: trusted, pending or not stored). Fails when no key comes\n"
     "within --wait seconds (default 5).\n"},
};

// Exact, case-sensitive match. The pointer leads into the static table, so it stays valid for the
// whole run and is not to be freed; nullptr means no such command.
const command_info* find_command(const std::string& name) {
  for (const command_info& c : kCommands)
    if (name == c.name) return &c;
  return nullptr;
}

// Options every command takes.
const char kGlobalOptions[] = "--dir --nick --password-file --listen --fast --verbose --log --help";

// Finds opt as a whole word in a space-separated list. A plain strstr is not enough: "-o" also
// occurs inside "--output", at index 1, where the character before it is '-' and not a blank, so
// that hit is passed over and the scan goes on. opt must not be empty, or p would not advance.
bool listed(const char* list, const std::string& opt) {
  size_t n = opt.size();
  for (const char* p = list; (p = std::strstr(p, opt.c_str())) != nullptr; p += n) {
    bool starts = p == list || p[-1] == ' ';
    bool ends = p[n] == '\0' || p[n] == ' ';
    if (starts && ends) return true;
  }
  return false;
}

// One row of kOptions. takes_value decides whether peer_parse consumes the next word, so a wrong
// setting would also shift the words that follow.
struct option_spec {
  const char* long_name;
  char short_name;  // 0: none
  bool takes_value;
};

// A new option needs three things: a row here, a branch in apply_option that stores it, and its
// long name in kGlobalOptions or in the options of a command. Without the branch it is accepted
// but has no effect; without the listing peer_parse refuses it for the command.
const option_spec kOptions[] = {
    {"--dir", 0, true},        {"--nick", 0, true},   {"--wait", 0, true},   {"--json", 0, false},
    {"--output", 'o', true},   {"--to", 0, true},     {"--from", 0, true},   {"--listen", 0, false},
    {"--verbose", 'v', false}, {"--log", 0, true},    {"--password-file", 0, true},
    {"--help", 'h', false},    {"--fast", 0, false},
};

// Accepts the full long name or a two-character short form. Short options cannot be bundled or
// joined to a value: "-vv" and "-oFILE" match nothing and are reported as unknown, while "-v -v"
// works.
const option_spec* find_option(const std::string& word) {
  for (const option_spec& s : kOptions) {
    if (word == s.long_name) return &s;
    if (s.short_name && word.size() == 2 && word[0] == '-' && word[1] == s.short_name) return &s;
  }
  return nullptr;
}

// Digits only, so a sign, a blank or a fraction is refused. Seven digits give at most 9999999,
// which fits an int, so atoi cannot overflow. out is left alone on failure.
bool parse_seconds(const std::string& text, int& out) {
  if (text.empty() || text.size() > 7) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  out = std::atoi(text.c_str());
  return true;
}

// Stores one option in o. Repeating an option overwrites the earlier value, except --verbose,
// which counts. The caller has already made sure that a value is present exactly when the option
// takes one, though it may be an empty string.
int apply_option(const option_spec& s, const std::string& value, peer_options& o) {
  std::string name = s.long_name;
  if (name == "--dir") o.dir = value;
  else if (name == "--nick") o.nick = value;
  else if (name == "--wait") {
    if (!parse_seconds(value, o.wait_seconds)) {
      peer_error("--wait wants a number of seconds, not '%s'", value.c_str());
      return PEER_USAGE;
    }
  } else if (name == "--json") o.json = true;
  else if (name == "--output") o.output = value;
  else if (name == "--to") o.to = value;
  else if (name == "--from") o.from = value;
  else if (name == "--listen") o.listen = true;
  else if (name == "--fast") o.fast = true;
  else if (name == "--verbose") o.verbose++;
  else if (name == "--log") o.log_file = value;
  else if (name == "--password-file") o.password_file = value;
  else if (name == "--help") o.help = true;
  // An empty value, as in --dir= or --to "", is an error because an empty field in peer_options
  // stands for "not given". --nick is let through, so an empty nick has the same effect as leaving
  // the option out. An empty --wait has already failed in parse_seconds.
  if (s.takes_value && value.empty() && name != "--nick") {
    peer_error("%s wants a value", s.long_name);
    return PEER_USAGE;
  }
  // The long name is recorded even when the short form was typed, so -o FILE is checked later as
  // --output.
  o.given.push_back(name);
  return PEER_OK;
}

}  // namespace

// fmt is a printf format, so text from the user must be passed as a %s argument and not as fmt
// itself; a '%' in a file name would otherwise be read as a conversion.
void peer_error(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::fputs("kestapeer: ", stderr);
  std::vfprintf(stderr, fmt, ap);
  std::fputc('\n', stderr);
  va_end(ap);
}

const char* peer_usage() { return kUsage; }

const char* peer_command_help(const std::string& command) {
  const command_info* c = find_command(command);
  return c ? c->help : nullptr;
}

// Any name but push gets 5, including an unknown one; the command is not looked up here.
int peer_default_wait(const std::string& command) { return command == "push" ? 60 : 5; }

// Splits at the last colon. Without one, rfind gives npos, substr takes the whole text as host and
// the default port stands. Both outputs are written even when the result is false, so they may be
// used only after true.
bool peer_parse_host(const std::string& text, std::string& host, uint16_t& port) {
  size_t colon = text.rfind(':');
  host = text.substr(0, colon);
  port = PEER_DEFAULT_PORT;
  if (colon != std::string::npos) {
    std::string p = text.substr(colon + 1);
    // A colon promises a port, so "host:" is refused instead of falling back to the default. At
    // most five digits keep atol in range; 99999 gets this far and fails the range check below.
    if (p.empty() || p.size() > 5) return false;
    for (char c : p)
      if (c < '0' || c > '9') return false;
    long v = std::atol(p.c_str());
    if (v < 1 || v > 65535) return false;
    port = uint16_t(v);
  }
  return !host.empty() && host.size() <= 255;
}

// The words red and blue sky become: red "blue sky". Quotes are added only to a word with a space
// or tab and no quote of its own, since a second pair around existing quotes would break up the
// term.
std::string peer_join_query(const std::vector<std::string>& words) {
  std::string q;
  for (const std::string& w : words) {
    if (!q.empty()) q += ' ';
    bool blank = w.find_first_of(" \t") != std::string::npos;
    bool quoted = w.find('"') != std::string::npos;
    if (blank && !quoted)
      q += '"' + w + '"';
    else
      q += w;
  }
  return q;
}

// Fills o in place and does not reset it, so o should arrive with its default values. After
// PEER_USAGE it may be partly filled.
int peer_parse(int argc, char** argv, peer_options& o) {
  std::vector<std::string> words;
  bool options_end = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // A lone "-" is too short to be an option and counts as a word. After "--" everything is a
    // word, which is how msg can send text that begins with a dash: msg NICK -- -hello.
    if (options_end || a.size() < 2 || a[0] != '-') {
      words.push_back(a);
      continue;
    }
    if (a == "--") {
      options_end = true;
      continue;
    }
    std::string value;
    bool inline_value = false;
    size_t eq = a.find('=');
    // Only long options are split at '='. "--wait=9" becomes --wait with value 9, and only the
    // first '=' splits, so a value may hold more of them. inline_value is kept apart from value so
    // that "--dir=" counts as given but empty.
    if (a.compare(0, 2, "--") == 0 && eq != std::string::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
      inline_value = true;
    }
    const option_spec* s = find_option(a);
    if (!s) {
      peer_error("unknown option '%s' (see kestapeer --help)", argv[i]);
      return PEER_USAGE;
    }
    if (s->takes_value && !inline_value) {
      if (i + 1 >= argc) {
        peer_error("%s wants a value", s->long_name);
        return PEER_USAGE;
      }
      // The next word is taken as the value whatever it looks like, even if it begins with a dash:
      // "--nick --json" sets the nick to --json. The increment keeps the loop from reading it
      // again.
      value = argv[++i];
    } else if (!s->takes_value && inline_value) {
      peer_error("%s takes no value", s->long_name);
      return PEER_USAGE;
    }
    int r = apply_option(*s, value, o);
    if (r != PEER_OK) return r;
  }

  // Reached only once every option has parsed, so a bad option still ends in PEER_USAGE even
  // beside --help. From here on host, argument count and permitted options no longer matter.
  if (o.help) {
    // "kestapeer get --help" and "kestapeer HOST get --help" both ask for
    // the help of get.
    for (size_t i = 0; i < words.size() && i < 2; i++)
      if (find_command(words[i])) {
        o.command = words[i];
        break;
      }
    return PEER_OK;
  }
  if (words.empty()) return PEER_OK;  // the caller prints the usage
  // A single word is either a command without its server or a server without its command; looking
  // it up tells which message fits.
  if (words.size() < 2) {
    if (find_command(words[0]))
      peer_error("%s needs the server first: kestapeer HOST[:PORT] %s ...", words[0].c_str(), words[0].c_str());
    else
      peer_error("no command given (see kestapeer --help)");
    return PEER_USAGE;
  }
  if (!peer_parse_host(words[0], o.host, o.port)) {
    peer_error("'%s' is not HOST or HOST:PORT with a port of 1 to 65535", words[0].c_str());
    return PEER_USAGE;
  }
  o.command = words[1];
  const command_info* c = find_command(o.command);
  if (!c) {
    peer_error("unknown command '%s' (see kestapeer --help)", o.command.c_str());
    return PEER_USAGE;
  }
  o.args.assign(words.begin() + 2, words.end());
  int n = int(o.args.size());
  // For example, whois has 1 and 1, so "whois a b" fails, while msg has 2 and -1 and takes any
  // number from two up. The later look at o.args[0] for browse relies on this check having passed.
  if (n < c->min_args || (c->max_args >= 0 && n > c->max_args)) {
    peer_error("wrong number of arguments for %s (see kestapeer %s --help)", c->name, c->name);
    return PEER_USAGE;
  }
  // Done only now because the command is not known while options are being read. "--json" with
  // whois is in neither list and is refused rather than silently ignored.
  for (const std::string& g : o.given) {
    if (!listed(kGlobalOptions, g) && !listed(c->options, g)) {
      peer_error("%s does not take %s (see kestapeer %s --help)", c->name, g.c_str(), c->name);
      return PEER_USAGE;
    }
  }
  if (o.command == "push" && o.to.empty()) {
    peer_error("push needs --to NICK or --to CLIENTID");
    return PEER_USAGE;
  }
  if (o.command == "browse" && (o.args[0].empty() || o.args[0][0] != '/')) {
    peer_error("browse needs a path beginning with /");
    return PEER_USAGE;
  }
  if (o.nick.size() > 31) {
    peer_error("--nick: a nick has at most 31 characters");
    return PEER_USAGE;
  }
  // parse_seconds yields no negative numbers, so a value below zero can only be the initial -1. An
  // explicit --wait 0 is kept as 0.
  if (o.wait_seconds < 0) o.wait_seconds = peer_default_wait(o.command);
  return PEER_OK;
}
