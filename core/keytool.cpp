/*
 * Implements the kestakey command line: creating a node's key pair and seed, exporting its public
 * key, and adding or listing the keys it accepts. kestakey_main parses the arguments into an
 * options record, settles usage errors and help, resolves the node directory, then runs one cmd_
 * function whose result is the exit status. The commands share no global state; each opens what it
 * needs, and randomness is passed along as an os_random. Functions that return false have already
 * printed the reason, so callers just stop. Passwords and private keys are wiped once they have
 * been used, on failure paths too.
 */
#include "core/keytool.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/hex.h"
#include "common/settings.h"
#include "common/wipe.h"
#include "crypto/crypto_context.h"
#include "crypto/keygen.h"
#include "crypto/keystore.h"
#include "crypto/private_key_file.h"
#include "crypto/public_key_file.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/file.h"
#include "platform/ini_store.h"
#include "platform/os_error.h"
#include "platform/paths.h"

namespace {

// EXIT_USAGE means the command line was rejected before any file was touched; EXIT_FAIL means the
// work itself failed or was refused.
enum { EXIT_OK = 0, EXIT_FAIL = 1, EXIT_USAGE = 2 };

// The server's prompt reads at most this many characters.
constexpr size_t kMaxPassword = 255;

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
    "\n"
    "'kestakey <command> --help' describes the options of a command.\n";

const char kPasswordOptions[] =
    "  --password-file FILE  read the password from the first line of FILE\n"
    "  --no-password         use the empty password\n"
    "  Without either, the password is asked on the terminal (echo off).\n";

struct command_help {
  const char* name;
  const char* text;
};

// This table also decides which commands exist: kestakey_main rejects a name that help_for cannot
// find here. A new entry needs its own branch in kestakey_main as well, because a name that
// matches no branch there runs cmd_seed.
const command_help kHelp[] = {
    {"init",
     "usage: kestakey init [--bits N] [--password-file FILE | --no-password] [--force] [DIR]\n"
     "\n"
     "Creates DIR/kestasrv.ini with a random seed (section [config], rngseedn)\n"
     "and a new RSA key pair with e = 65537 as DIR/default.pr4, encrypted under\n"
     "the password. New files are readable by their owner only. An existing key\n"
     "or seed is never replaced without --force.\n"
     "\n"
     "  --bits N              modulus size, 1024..4096 (default 2048)\n"
     "  --force               replace an existing key and seed\n"},
    {"export",
     "usage: kestakey export [--name NAME] [--password-file FILE | --no-password] [DIR]\n"
     "\n"
     "Writes the public key block of DIR/default.pr4 to standard output, in\n"
     "the form another node's 'kestakey trust' reads. The private key file is\n"
     "encrypted, so its password is needed.\n"
     "\n"
     "  --name NAME           the name in the block (at most 15 characters);\n"
     "                        default: the nick of DIR/default.pr0, else unknown\n"},
    {"trust",
     "usage: kestakey trust [--pending] FILE [DIR]\n"
     "\n"
     "Adds the public key blocks of FILE (another node's export, or a whole\n"
     "public key file) to DIR/default.pr3. Keys already trusted or pending are\n"
     "skipped; blocks marked pending in FILE stay pending. FILE must be\n"
     "readable to its end: a damaged block adds nothing.\n"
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
};

const char* help_for(const std::string& cmd) {
  for (const command_help& h : kHelp)
    if (cmd == h.name) return h.text;
  return nullptr;
}

bool needs_password(const std::string& cmd) { return cmd == "init" || cmd == "export"; }

// Messages go to stderr, so redirecting the output of export captures the key block and nothing
// else.
void error(const char* fmt, const std::string& a = "", const std::string& b = "") {
  std::fputs("kestakey: ", stderr);
  std::fprintf(stderr, fmt, a.c_str(), b.c_str());
  std::fputc('\n', stderr);
}

struct options {
  std::string command;
  std::vector<std::string> args;
  unsigned bits = 2048;
  bool force = false;
  bool no_password = false;
  bool pending = false;
  bool help = false;
  bool has_name = false;
  std::string name;
  std::string password_file;
};

// The options each command takes.
bool option_allowed(const std::string& cmd, const std::string& opt) {
  if (opt == "--help") return true;
  if (opt == "--password-file" || opt == "--no-password") return needs_password(cmd);
  if (opt == "--bits" || opt == "--force") return cmd == "init";
  if (opt == "--name") return cmd == "export";
  if (opt == "--pending") return cmd == "trust";
  return false;
}

// The limit of five characters keeps v at 99999 or less, so the sum cannot overflow. "2048" builds
// up as 2, 20, 204, 2048. Signs and spaces are refused. out is also written for a number outside
// the range, so it may be used only when the result is true.
bool parse_bits(const std::string& s, unsigned& out) {
  if (s.empty() || s.size() > 5) return false;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + unsigned(c - '0');
  }
  out = v;
  return v >= 1024 && v <= 4096;
}

// Returns EXIT_OK, or EXIT_USAGE after a message.
int parse_options(int argc, char** argv, options& o) {
  int i = 1;
  // The command is recognised only as the first argument. With "kestakey --help" it stays empty,
  // which kestakey_main takes as a request for the general usage text.
  if (i < argc && argv[i][0] != '-') o.command = argv[i++];
  for (; i < argc; i++) {
    std::string a = argv[i];
    // A lone "-" and an empty string count as plain arguments, not as options.
    if (a.empty() || a[0] != '-' || a == "-") {
      o.args.push_back(a);
      continue;
    }
    // Everything after "--" is taken literally, so a file or directory whose name begins with a
    // dash can still be given.
    if (a == "--") {
      for (i++; i < argc; i++) o.args.push_back(argv[i]);
      break;
    }
    // Tested before the checks on the command, so that help also works without one.
    if (a == "--help" || a == "-h") {
      o.help = true;
      continue;
    }
    if (o.command.empty()) {
      error("unknown option %s (see kestakey --help)", a);
      return EXIT_USAGE;
    }
    if (!option_allowed(o.command, a)) {
      error("%s does not take %s (see kestakey %s --help)", o.command, a);
      return EXIT_USAGE;
    }
    bool takes_value = a == "--bits" || a == "--password-file" || a == "--name";
    // Checked before any branch advances i, so argv[++i] below stays within the argument list.
    if (takes_value && i + 1 >= argc) {
      error("%s needs a value", a);
      return EXIT_USAGE;
    }
    if (a == "--bits") {
      if (!parse_bits(argv[++i], o.bits)) {
        // i has already moved on to the value, so argv[i] is the rejected text and not the option
        // name.
        error("--bits must be a number from 1024 to 4096, not '%s'", argv[i]);
        return EXIT_USAGE;
      }
    } else if (a == "--password-file") {
      o.password_file = argv[++i];
    } else if (a == "--name") {
      o.name = argv[++i];
      o.has_name = true;
    } else if (a == "--no-password") {
      o.no_password = true;
    } else if (a == "--force") {
      o.force = true;
    } else if (a == "--pending") {
      o.pending = true;
    }
  }
  if (o.no_password && !o.password_file.empty()) {
    error("--password-file and --no-password exclude each other");
    return EXIT_USAGE;
  }
  return EXIT_OK;
}

// ------------------------------------------------------------ helpers

// The node directory with a trailing '/', checked to exist.
bool node_dir(const std::string& arg, std::string& out) {
  out = arg.empty() ? program_dir() : arg;
  if (out.empty()) {
    error("cannot find the directory of the kestakey program; name DIR");
    return false;
  }
  if (!is_directory(out)) {
    // is_directory is false both for a plain file and for nothing at all; the second lookup only
    // picks the fitting message.
    error("%s: %s", out, file_exists(out) ? "not a directory" : "no such directory");
    return false;
  }
  // Commands append bare file names to the result: "/srv/n" becomes "/srv/n/", which gives
  // "/srv/n/default.pr4".
  if (out.back() != '/') out += '/';
  return true;
}

// Operating-system randomness for keys, the chain start value and the seed.
class os_random {
 public:
  bool open() {
    int e = f_.open_read("/dev/urandom");
    if (e) error("/dev/urandom: %s", os_error_text(e));
    return e == 0;
  }
  // open must have succeeded first. Anything but the full length is a failure, so a partly filled
  // buffer never becomes a key, a start value or a seed.
  bool fill(uint8_t* out, size_t len) {
    if (f_.read(out, len) == int64_t(len)) return true;
    error("/dev/urandom: short read");
    return false;
  }
 private:
  binary_file f_;
};

// The wipe has to come first: clear sets the size to zero but may leave the characters in memory.
// Only the current length is overwritten, so call this before shortening a string that holds a
// secret.
void wipe_string(std::string& s) {
  secure_wipe(s.data(), s.size());
  s.clear();
}

bool read_terminal_password(const char* prompt, std::string& out) {
  // The prompt goes to stderr because export writes its block to standard output, which is often
  // redirected to a file.
  std::fputs(prompt, stderr);
  std::fflush(stderr);
  // Read more than the limit so that an over-long password is refused, not cut.
  char buf[1024];
  bool ok = read_password_line(buf, sizeof buf, true);
  out.assign(ok ? buf : "");
  secure_wipe(buf, sizeof buf);
  if (!ok) error("no password given (end of input)");
  return ok;
}

// The password as the options say; twice on the terminal when confirm.
bool get_password(const options& o, bool confirm, std::string& out) {
  // Whatever the source, a false return leaves no password in out that the caller would have to
  // wipe. An empty out with a true return is a valid, empty password.
  out.clear();
  if (o.no_password) return true;
  if (!o.password_file.empty()) {
    std::string text;
    int e = read_whole_file(o.password_file, text);
    if (e) {
      error("%s: %s", o.password_file, os_error_text(e));
      return false;
    }
    // An empty file is more likely a mistake than a choice, so it is refused. A file whose first
    // line is empty passes, and yields the empty password.
    if (text.empty()) {
      error("%s: the file is empty (use --no-password for an empty password)", o.password_file);
      return false;
    }
    // Without a newline find returns npos and substr takes the whole text. A file with Windows
    // line ends works too: "secret\r\n" is cut to "secret\r", then to "secret".
    size_t end = text.find('\n');
    out = text.substr(0, end);
    if (!out.empty() && out.back() == '\r') out.pop_back();
    wipe_string(text);
  } else {
    if (!read_terminal_password("Password: ", out)) return false;
    if (confirm) {
      // The comparison result is kept in a flag so that the second copy can be wiped before any of
      // the returns below.
      std::string again;
      bool ok = read_terminal_password("Repeat password: ", again);
      bool same = ok && again == out;
      wipe_string(again);
      if (!ok) return false;
      if (!same) {
        wipe_string(out);
        error("the passwords differ; nothing was written");
        return false;
      }
    }
  }
  // Refusing is better than cutting here: the key would be encrypted under a password other than
  // the one given. 255 characters pass, 256 do not.
  if (out.size() > kMaxPassword) {
    wipe_string(out);
    error("the password is longer than %s characters", std::to_string(kMaxPassword));
    return false;
  }
  // The password is handed on as a C string, so "ab", a zero byte and "cd" would act as just "ab".
  // Only a password file can get here with one, as terminal input is already copied up to its
  // first zero.
  if (out.find('\0') != std::string::npos) {
    wipe_string(out);
    error("the password holds a zero byte");
    return false;
  }
  return true;
}

// Reads a public key file into ctx's lists. A missing file is an empty list.
bool load_key_file(crypto_context& ctx, const std::string& path, bool& missing) {
  std::string text;
  int e = read_whole_file(path, text);
  // The file counts as missing only if reading failed and nothing is there. One that exists but
  // cannot be read is an error; otherwise trust would start from an empty list and overwrite it.
  missing = e != 0 && !file_exists(path);
  if (missing) return true;
  if (e) {
    error("%s: %s", path, os_error_text(e));
    return false;
  }
  std::vector<public_key_block> blocks;
  // Blocks read before the damage are added to ctx even though the result is then false. cmd_list
  // relies on this to show them, while cmd_trust stops at the false result.
  int r = parse_public_keys(text, blocks);
  for (const public_key_block& b : blocks)
    (b.pending ? ctx.pending_keys : ctx.trusted_keys).push_back(std::make_unique<public_key_entry>(b.entry));
  if (r != PK_PARSE_END) {
    error("%s: damaged key block after %s keys; the server ignores the rest of the file", path,
          std::to_string(blocks.size()));
    return false;
  }
  return true;
}

std::string printable_name(const char* name) { return *name ? std::string(name) : std::string("(no name)"); }

// ------------------------------------------------------------ commands

bool write_seed(const std::string& ini, os_random& rnd) {
  uint8_t seed[16];
  if (!rnd.fill(seed, sizeof seed)) return false;
  bool ok = ini_write_struct16(ini, "config", "rngseedn", seed);
  secure_wipe(seed, sizeof seed);
  if (!ok) error("%s: cannot write the random seed", ini);
  return ok;
}

int cmd_init(const options& o, const std::string& dir) {
  const std::string pr4 = dir + "default.pr4";
  const std::string ini = dir + "kestasrv.ini";
  // Both checks run before any password is asked or file written, and both findings are reported,
  // so one run tells the user everything that stands in the way.
  if (!o.force) {
    uint8_t old_seed[16];
    bool has_key = file_exists(pr4) || stat_path(pr4).exists;
    bool has_seed = ini_read_struct16(ini, "config", "rngseedn", old_seed);
    secure_wipe(old_seed, sizeof old_seed);
    if (has_key) error("%s exists; nothing was changed (--force replaces it)", pr4);
    if (has_seed) error("%s already holds a seed; nothing was changed (--force replaces it)", ini);
    if (has_key || has_seed) return EXIT_FAIL;
  }
  os_random rnd;
  // Opened ahead of the prompt, so that a failure here does not cost the user two password
  // entries.
  if (!rnd.open()) return EXIT_FAIL;
  std::string password;
  if (!get_password(o, true, password)) return EXIT_FAIL;

  rsa_private_key key;
  auto source = [&rnd](uint8_t* out, size_t len) { return rnd.fill(out, len); };
  if (!rsa_generate_key(key, o.bits, 65537, source)) {
    wipe_string(password);
    error("key generation failed");
    return EXIT_FAIL;
  }
  uint8_t iv[8];
  // A failure is only remembered at this point. The password and the key must be wiped before
  // leaving, so the return waits until that is done.
  bool ok = rnd.fill(iv, sizeof iv);
  std::string text;
  if (ok) text = encode_private_key(key, password.c_str(), iv);
  wipe_string(password);
  uint8_t hash[20];
  // The hash is for the message printed after the write, and must be taken while the key is still
  // intact.
  private_key_hash(key, hash);
  secure_wipe(&key, sizeof key);
  if (!ok) return EXIT_FAIL;

  int e = write_file_atomically(pr4, text.data(), text.size(), 0600);
  wipe_string(text);
  if (e) {
    error("%s: %s", pr4, os_error_text(e));
    return EXIT_FAIL;
  }
  std::printf("wrote %s (%u-bit key %s)\n", pr4.c_str(), o.bits, hex_string(hash, 20).c_str());
  // The key file is already in place at this point. If the seed cannot be written, the new key
  // stays and a repeated init is refused without --force; the seed command can supply the missing
  // half.
  if (!write_seed(ini, rnd)) return EXIT_FAIL;
  std::printf("wrote the random seed to %s\n", ini.c_str());
  return EXIT_OK;
}

// Unlike init, this replaces an existing seed without asking for --force, and it leaves the key
// pair alone.
int cmd_seed(const std::string& dir) {
  const std::string ini = dir + "kestasrv.ini";
  os_random rnd;
  if (!rnd.open() || !write_seed(ini, rnd)) return EXIT_FAIL;
  std::printf("wrote the random seed to %s\n", ini.c_str());
  return EXIT_OK;
}

// The node's nick as the server reads it from its profile.
std::string profile_nick(const std::string& dir) {
  std::unique_ptr<C_Settings> s = C_Settings::load(dir + "default.pr0");
  std::string nick = s->get_string("nick", "");
  // The profile's nick is limited to 31 characters, and one starting with '#' or '&' is treated as
  // no nick at all: "#room" gives an empty name. The tighter limit of the key block is applied
  // later, in cmd_export.
  if (nick.size() > 31) nick.resize(31);
  if (!nick.empty() && (nick[0] == '#' || nick[0] == '&')) nick.clear();
  return nick;
}

int cmd_export(const options& o, const std::string& dir) {
  const std::string pr4 = dir + "default.pr4";
  std::string text;
  int e = read_whole_file(pr4, text);
  if (e) {
    error("%s: %s", pr4, os_error_text(e));
    return EXIT_FAIL;
  }
  std::string password;
  if (!get_password(o, false, password)) return EXIT_FAIL;
  rsa_private_key key;
  const char* reason = nullptr;
  int r = decode_private_key(text, password.c_str(), key, &reason);
  wipe_string(password);
  if (r != PK_READ_OK) {
    error("%s: %s", pr4, reason);
    return EXIT_FAIL;
  }
  // The braces zero the entry, so the part of the name that the copy below does not reach holds no
  // stray bytes.
  public_key_entry entry{};
  entry.key.bits = key.bits;
  // 512 bytes are 4096 bits, the largest modulus init can create. The public half is copied out
  // first so that the private key can be wiped before anything is output.
  std::memcpy(entry.key.modulus, key.modulus, 512);
  std::memcpy(entry.key.exponent, key.public_exponent, 512);
  secure_wipe(&key, sizeof key);
  key_hash(entry.key, entry.key_hash);
  // Tested before the first byte is written, so a refused key leaves standard output empty.
  if (!public_key_is_writable(entry.key)) {
    error("%s: the key has no usable public exponent", pr4);
    return EXIT_FAIL;
  }
  std::string name = o.has_name ? o.name : profile_nick(dir);
  if (name.size() > 15) {
    std::fprintf(stderr, "kestakey: the name is cut to its first 15 characters\n");
    name.resize(15);
  }
  std::memcpy(entry.name, name.data(), name.size());
  std::string block;
  encode_public_key_block(entry, false, block);
  std::fwrite(block.data(), 1, block.size(), stdout);
  // The block may still sit in the stdio buffer; flushing here lets a full disk or a closed pipe
  // show in the exit status.
  return std::fflush(stdout) == 0 ? EXIT_OK : EXIT_FAIL;
}

int cmd_trust(const options& o, const std::string& file, const std::string& dir) {
  std::string text;
  int e = read_whole_file(file, text);
  if (e) {
    error("%s: %s", file, os_error_text(e));
    return EXIT_FAIL;
  }
  std::vector<public_key_block> incoming;
  if (parse_public_keys(text, incoming) != PK_PARSE_END) {
    error("%s: damaged key block after %s good ones; nothing was added", file, std::to_string(incoming.size()));
    return EXIT_FAIL;
  }
  if (incoming.empty()) {
    error("%s: no public key block found", file);
    return EXIT_FAIL;
  }
  // All keys are checked before the first one is added, so a single unusable key rejects the whole
  // file and not just its own block.
  for (const public_key_block& b : incoming)
    if (!public_key_is_writable(b.entry.key)) {
      error("%s: key %s has no usable exponent; nothing was added", file, hex_string(b.entry.key_hash, 20));
      return EXIT_FAIL;
    }

  system_clock_source clock;
  crypto_context ctx(clock);
  ctx.profile_base = dir + "default";
  const std::string pr3 = ctx.profile_base + ".pr3";
  bool missing = false;
  // Rewriting a damaged file would drop the keys behind the damage.
  if (!load_key_file(ctx, pr3, missing)) return EXIT_FAIL;

  int added = 0;
  for (const public_key_block& b : incoming) {
    std::string hash = hex_string(b.entry.key_hash, 20);
    // ctx already holds the keys added earlier in this loop, so a key that appears twice in FILE
    // is added once and then reported as known.
    if (is_key_known(ctx, b.entry.key)) {
      std::printf("known   %s %s\n", hash.c_str(), printable_name(b.entry.name).c_str());
      continue;
    }
    // Pending wins from either side: the option can hold back a trusted block, but nothing here
    // turns a pending block into a trusted one.
    bool pending = o.pending || b.pending;
    (pending ? ctx.pending_keys : ctx.trusted_keys).push_back(std::make_unique<public_key_entry>(b.entry));
    std::printf("added   %s %s as %s\n", hash.c_str(), printable_name(b.entry.name).c_str(),
                pending ? "pending" : "trusted");
    added++;
  }
  if (added == 0) {
    std::printf("no new keys; %s unchanged\n", pr3.c_str());
    return EXIT_OK;
  }
  // The file is rebuilt from ctx and replaced as a whole, which is why the existing keys had to be
  // loaded in full beforehand.
  std::string out = encode_public_key_file(ctx);
  e = write_file_atomically(pr3, out.data(), out.size(), 0600);
  if (e) {
    error("%s: %s", pr3, os_error_text(e));
    return EXIT_FAIL;
  }
  std::printf("wrote %s (%d new)\n", pr3.c_str(), added);
  return EXIT_OK;
}

int cmd_list(const std::string& dir) {
  system_clock_source clock;
  crypto_context ctx(clock);
  const std::string pr3 = dir + "default.pr3";
  bool missing = false;
  // The result is kept until the end: with a damaged file the readable keys are still printed, but
  // the exit status reports failure. A missing file is a normal state and exits with success.
  bool ok = load_key_file(ctx, pr3, missing);
  if (missing) {
    std::printf("no public key file %s\n", pr3.c_str());
    return EXIT_OK;
  }
  for (const auto& e : ctx.trusted_keys)
    std::printf("trusted %s %s\n", hex_string(e->key_hash, 20).c_str(), printable_name(e->name).c_str());
  for (const auto& e : ctx.pending_keys)
    std::printf("pending %s %s\n", hex_string(e->key_hash, 20).c_str(), printable_name(e->name).c_str());
  std::printf("%zu trusted, %zu pending\n", ctx.trusted_keys.size(), ctx.pending_keys.size());
  return ok ? EXIT_OK : EXIT_FAIL;
}

}  // namespace

int kestakey_main(int argc, char** argv) {
  options o;
  int r = parse_options(argc, argv, o);
  if (r != EXIT_OK) return r;
  if (o.command.empty()) {
    // Usage text that was asked for is regular output with status 0; when it appears because the
    // command is missing, it is an error message with status 2.
    std::fputs(kUsage, o.help ? stdout : stderr);
    return o.help ? EXIT_OK : EXIT_USAGE;
  }
  const char* help = help_for(o.command);
  if (!help) {
    error("unknown command '%s' (see kestakey --help)", o.command);
    return EXIT_USAGE;
  }
  // Handled before the arguments are counted, so "kestakey trust --help" works without a FILE.
  if (o.help) {
    std::fputs(help, stdout);
    if (needs_password(o.command)) std::fputs(kPasswordOptions, stdout);
    return EXIT_OK;
  }
  // trust takes one or two arguments, the other commands none or one. DIR is always the last, so
  // it was given exactly when the count equals want: "trust a.txt" has 1 of 2 and falls back to
  // the program's directory, "trust a.txt /srv/n" has 2 and uses "/srv/n".
  size_t want = o.command == "trust" ? 2 : 1;
  size_t need = o.command == "trust" ? 1 : 0;
  if (o.args.size() < need || o.args.size() > want) {
    error("wrong number of arguments (see kestakey %s --help)", o.command);
    return EXIT_USAGE;
  }
  std::string dir;
  if (!node_dir(o.args.size() == want ? o.args.back() : std::string(), dir)) return EXIT_FAIL;
  if (o.command == "init") return cmd_init(o, dir);
  if (o.command == "export") return cmd_export(o, dir);
  if (o.command == "trust") return cmd_trust(o, o.args[0], dir);
  if (o.command == "list") return cmd_list(dir);
  return cmd_seed(dir);
}
