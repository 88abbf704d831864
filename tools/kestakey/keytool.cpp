/*
 * Creates a node's private key, seed and first profile, exports the public half of the key, and
 * adds to or lists the public keys the node knows. kestakey_main parses the arguments, settles the
 * node directory once and passes it on with a trailing separator, so the command functions build
 * paths by appending file names. Errors are printed where they occur and travel upwards as false
 * or a KEYTOOL_ status, so callers add no second message. The public key commands work through a
 * crypto_context: load_key_file fills its trusted and pending lists, and cmd_trust extends them
 * and writes the whole file back.
 */
#include "tools/kestakey/keytool.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/hex.h"
#include "tools/kestakey/keytool_options.h"
#include "common/settings.h"
#include "common/wipe.h"
#include "core/key_password.h"
#include "crypto/crypto_context.h"
#include "crypto/keygen.h"
#include "crypto/keystore.h"
#include "crypto/private_key_file.h"
#include "crypto/public_key_file.h"
#include "crypto/rsa.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/file.h"
#include "platform/ini_store.h"
#include "platform/os_error.h"
#include "platform/home_dir.h"
#include "platform/paths.h"
#include "tools/kestakey/keytool_check.h"

namespace {

// The server's prompt reads at most this many characters.
constexpr size_t kMaxPassword = 255;

// ------------------------------------------------------------ helpers

// The node directory with a trailing separator, checked to exist.
bool node_dir(const std::string& arg, std::string& out) {
  out = arg;
  // An empty argument falls back to kesta_home_dir and then to program_dir; the user is asked to
  // name DIR when both come back empty.
  if (out.empty()) out = kesta_home_dir();
  if (out.empty()) out = program_dir();
  if (out.empty()) {
    keytool_error("cannot find the directory of the kestakey program; name DIR");
    return false;
  }
  if (!is_directory(out)) {
    keytool_error("%s: %s", out.c_str(), file_exists(out) ? "not a directory" : "no such directory");
    return false;
  }
#ifdef _WIN32
  // Either separator is accepted as the end of a Windows path. out cannot be empty at this point,
  // so back() is valid.
  if (out.back() != '/' && out.back() != '\\') out += '\\';
#else
  if (out.back() != '/') out += '/';
#endif
  return true;
}

// Operating-system randomness for keys, the chain start value and the seed.
class os_random {
 public:
  bool open() {
    int e = f_.open_read("/dev/urandom");
    if (e) keytool_error("/dev/urandom: %s", os_error_text(e).c_str());
    return e == 0;
  }
  // Needs a successful open() first. A read shorter than len counts as failure, so a partly filled
  // buffer is not reported as usable key material.
  bool fill(uint8_t* out, size_t len) {
    if (f_.read(out, len) == int64_t(len)) return true;
    keytool_error("/dev/urandom: short read");
    return false;
  }
 private:
  binary_file f_;
};

// The wipe has to come before clear(), which resets the length but need not erase the characters.
void wipe_string(std::string& s) {
  secure_wipe(s.data(), s.size());
  s.clear();
}

// The prompt goes to stderr because cmd_export writes its key block to stdout, which may be
// redirected to a file.
bool read_terminal_password(const char* prompt, std::string& out) {
  std::fputs(prompt, stderr);
  std::fflush(stderr);
  // Read more than the limit so that an over-long password is refused, not cut.
  char buf[1024];
  bool ok = read_password_line(buf, sizeof buf, true);
  // buf is read only after a successful call, and then wiped on both paths.
  out.assign(ok ? buf : "");
  secure_wipe(buf, sizeof buf);
  if (!ok) keytool_error("no password given (end of input)");
  return ok;
}

// The password as the options say; twice on the terminal when confirm.
bool get_password(const keytool_options& o, bool confirm, std::string& out) {
  out.clear();
  if (o.no_password) return true;
  if (!o.password_file.empty()) {
    std::string text;
    int e = read_whole_file(o.password_file, text);
    if (e) {
      keytool_error("%s: %s", o.password_file.c_str(), os_error_text(e).c_str());
      return false;
    }
    // An empty file is refused here, but a file holding just a newline passes and gives an empty
    // password.
    if (text.empty()) {
      keytool_error("%s: the file is empty (use --no-password for an empty password)", o.password_file.c_str());
      return false;
    }
    // Only the first line counts: "secret\r\nnote" gives "secret". Without a newline, end is npos
    // and substr takes the whole text.
    size_t end = text.find('\n');
    out = text.substr(0, end);
    if (!out.empty() && out.back() == '\r') out.pop_back();
    wipe_string(text);
  } else {
    if (!read_terminal_password("Password: ", out)) return false;
    if (confirm) {
      std::string again;
      bool ok = read_terminal_password("Repeat password: ", again);
      // The comparison comes first so that the second copy can be wiped before any of the returns
      // below.
      bool same = ok && again == out;
      wipe_string(again);
      if (!ok) return false;
      if (!same) {
        wipe_string(out);
        keytool_error("the passwords differ; nothing was written");
        return false;
      }
    }
  }
  // Applies to both the file and the terminal: 255 characters pass, 256 are refused.
  if (out.size() > kMaxPassword) {
    wipe_string(out);
    keytool_error("the password is longer than %zu characters", kMaxPassword);
    return false;
  }
  // The password is handed on through c_str(), so a zero byte would silently shorten it: "ab",
  // zero, "cd" would act as "ab".
  if (out.find('\0') != std::string::npos) {
    wipe_string(out);
    keytool_error("the password holds a zero byte");
    return false;
  }
  return true;
}

// Reads a public key file into ctx's lists. A missing file is an empty list.
bool load_key_file(crypto_context& ctx, const std::string& path, bool& missing) {
  std::string text;
  int e = read_whole_file(path, text);
  // A file that exists but cannot be read is an error, not an empty list; otherwise cmd_trust
  // would go on to replace it with the new keys alone.
  missing = e != 0 && !file_exists(path);
  if (missing) return true;
  if (e) {
    keytool_error("%s: %s", path.c_str(), os_error_text(e).c_str());
    return false;
  }
  std::vector<public_key_block> blocks;
  std::vector<public_key_damage> damaged;
  (void)parse_public_keys(text, blocks, &damaged);
  // The blocks that parsed are stored even if damage makes the result false: cmd_list still shows
  // them, while cmd_trust stops before writing.
  for (const public_key_block& b : blocks)
    (b.pending ? ctx.pending_keys : ctx.trusted_keys).push_back(std::make_unique<public_key_entry>(b.entry));
  // Rewriting the file would drop the damaged blocks for good.
  for (const public_key_damage& d : damaged)
    keytool_error("%s: key block %zu (line %zu) is damaged; the file is left as it is until it is mended",
                  path.c_str(), d.block, d.line);
  return damaged.empty();
}

std::string printable_name(const char* name) { return *name ? std::string(name) : std::string("(no name)"); }

// ------------------------------------------------------------ commands

bool write_seed(const std::string& ini, os_random& rnd) {
  uint8_t seed[16];
  if (!rnd.fill(seed, sizeof seed)) return false;
  bool ok = ini_write_struct16(ini, "config", "rngseedn", seed);
  secure_wipe(seed, sizeof seed);
  if (!ok) keytool_error("%s: cannot write the random seed", ini.c_str());
  return ok;
}

// The nick a new profile gets without --nick: the folder's name, as the
// server would keep it.
std::string default_nick(const std::string& dir) {
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  // "/srv/node/" has lost its trailing slash by now and gives "node". With no slash at all, rfind
  // returns npos, npos + 1 wraps to 0, and the whole string is kept. For "/" the nick is empty.
  std::string nick = d.substr(d.rfind('/') + 1);
  // The cut to 31 characters and the refusal of a leading '#' or '&' match profile_nick; the two
  // must stay in step.
  if (nick.size() > 31) nick.resize(31);
  if (!nick.empty() && (nick[0] == '#' || nick[0] == '&')) nick.clear();
  return nick;
}

// A first profile, so that the server and kestapeer find the password the
// way init was told to without asking: never over an existing profile.
bool write_first_profile(const keytool_options& o, const std::string& dir) {
  const std::string pr0 = dir + "default.pr0";
  // An existing profile counts as success, so init with --force replaces the key and seed but
  // leaves the profile alone.
  if (stat_path(pr0).exists) return true;
  std::string text = "[profile]\nnick=" + (o.has_nick ? o.nick : default_nick(dir)) + "\n";
  // With --no-password the empty password is stored, with a password file only its path. A
  // password typed at the terminal adds neither entry, so it does not reach the disk.
  if (o.no_password) {
    text += "storepass=1\nkeypass=\n";
  } else if (!o.password_file.empty()) {
    std::string file = o.password_file;
    // A relative path would depend on the directory the reader is started in. "node.pw" given in
    // /home/a is stored as "/home/a/node.pw"; if the current directory is unknown, the path stays
    // as given.
    if (!is_absolute_path(file)) {
      std::string cwd = current_directory();
      if (!cwd.empty()) file = cwd + "/" + file;
    }
    text += "keypassfile=" + file + "\n";
  }
  if (int e = write_file_atomically(pr0, text.data(), text.size(), 0600); e != 0) {
    keytool_error("%s: %s", pr0.c_str(), os_error_text(e).c_str());
    return false;
  }
  std::printf("wrote %s\n", pr0.c_str());
  return true;
}

// Writes the key, then the seed, then the profile. A failure partway leaves the earlier files in
// place, so a repeat run finds the key and needs --force.
int cmd_init(const keytool_options& o, const std::string& dir) {
  const std::string pr4 = dir + "default.pr4";
  const std::string ini = dir + "kestasrv.ini";
  if (!o.force) {
    uint8_t old_seed[16];
    bool has_key = file_exists(pr4) || stat_path(pr4).exists;
    // The old seed is read merely to learn whether one exists. Both findings are reported before
    // returning, so the user sees every obstacle at once.
    bool has_seed = ini_read_struct16(ini, "config", "rngseedn", old_seed);
    secure_wipe(old_seed, sizeof old_seed);
    if (has_key) keytool_error("%s exists; nothing was changed (--force replaces it)", pr4.c_str());
    if (has_seed) keytool_error("%s already holds a seed; nothing was changed (--force replaces it)", ini.c_str());
    if (has_key || has_seed) return KEYTOOL_FAIL;
  }
  os_random rnd;
  if (!rnd.open()) return KEYTOOL_FAIL;
  std::string password;
  if (!get_password(o, true, password)) return KEYTOOL_FAIL;

  rsa_private_key key;
  // Passes a failed random read on to the generator as false instead of letting it work with
  // unfilled bytes.
  auto source = [&rnd](uint8_t* out, size_t len) { return rnd.fill(out, len); };
  if (!rsa_generate_key(key, o.bits, 65537, source)) {
    wipe_string(password);
    keytool_error("key generation failed");
    return KEYTOOL_FAIL;
  }
  uint8_t iv[8];
  bool ok = rnd.fill(iv, sizeof iv);
  std::string text;
  if (ok) text = encode_private_key(key, password.c_str(), iv);
  // ok is tested only after the password and key are wiped, so a failed read of the iv goes
  // through the same cleanup. The hash is computed from the key and so must be taken before the
  // key is wiped.
  wipe_string(password);
  uint8_t hash[20];
  private_key_hash(key, hash);
  secure_wipe(&key, sizeof key);
  if (!ok) return KEYTOOL_FAIL;

  int e = write_file_atomically(pr4, text.data(), text.size(), 0600);
  // text holds the encoded private key, so it is wiped whether or not the write succeeded.
  wipe_string(text);
  if (e) {
    keytool_error("%s: %s", pr4.c_str(), os_error_text(e).c_str());
    return KEYTOOL_FAIL;
  }
  std::printf("wrote %s (%u-bit key %s)\n", pr4.c_str(), o.bits, hex_string(hash, 20).c_str());
  if (!write_seed(ini, rnd)) return KEYTOOL_FAIL;
  std::printf("wrote the random seed to %s\n", ini.c_str());
  return write_first_profile(o, dir) ? KEYTOOL_OK : KEYTOOL_FAIL;
}

// Unlike init, this replaces an existing seed without asking for --force.
int cmd_seed(const std::string& dir) {
  const std::string ini = dir + "kestasrv.ini";
  os_random rnd;
  if (!rnd.open() || !write_seed(ini, rnd)) return KEYTOOL_FAIL;
  std::printf("wrote the random seed to %s\n", ini.c_str());
  return KEYTOOL_OK;
}

// The node's nick as the server reads it from its profile.
std::string profile_nick(const std::string& dir) {
  std::unique_ptr<C_Settings> s = C_Settings::load(dir + "default.pr0");
  std::string nick = s->get_string("nick", "");
  if (nick.size() > 31) nick.resize(31);
  if (!nick.empty() && (nick[0] == '#' || nick[0] == '&')) nick.clear();
  return nick;
}

int cmd_export(const keytool_options& o, const std::string& dir) {
  const std::string pr4 = dir + "default.pr4";
  std::string text;
  int e = read_whole_file(pr4, text);
  if (e) {
    keytool_error("%s: %s", pr4.c_str(), os_error_text(e).c_str());
    return KEYTOOL_FAIL;
  }
  rsa_private_key key;
  const char* reason = nullptr;
  // Starting from "wrong password" makes an explicit --no-password or password file skip the
  // automatic attempts and go straight to get_password below.
  int r = PK_READ_WRONG_PASSWORD;
  if (!o.no_password && o.password_file.empty()) {
    // The password the server would use, else none: a key made without a
    // password, or one with a keypassfile, opens without asking.
    key_password pass;
    find_key_password(*C_Settings::load(dir + "default.pr0"), dir, pass);
    if (pass.given) r = decode_private_key(text, pass.text.c_str(), key, &reason);
    // The empty password is tried when the profile gives none or a wrong one. Any other result,
    // success or a different error, ends the attempts, so the user is prompted only when a
    // password could help.
    if (r == PK_READ_WRONG_PASSWORD) r = decode_private_key(text, "", key, &reason);
  }
  if (r == PK_READ_WRONG_PASSWORD) {
    std::string password;
    if (!get_password(o, false, password)) return KEYTOOL_FAIL;
    r = decode_private_key(text, password.c_str(), key, &reason);
    wipe_string(password);
  }
  if (r != PK_READ_OK) {
    keytool_error("%s: %s", pr4.c_str(), reason);
    return KEYTOOL_FAIL;
  }
  // The memcpy of the name further down adds no terminating zero, so it relies on entry starting
  // out zeroed.
  public_key_entry entry{};
  entry.key = rsa_public_part(key);
  secure_wipe(&key, sizeof key);
  key_hash(entry.key, entry.key_hash);
  if (!public_key_is_writable(entry.key)) {
    keytool_error("%s: the key has no usable public exponent", pr4.c_str());
    return KEYTOOL_FAIL;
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
  // fwrite may only have filled the buffer; the flush is where a full disk or closed pipe shows up
  // and turns into a failure status.
  return std::fflush(stdout) == 0 ? KEYTOOL_OK : KEYTOOL_FAIL;
}

// All or nothing: every incoming block must parse and be writable before the node's own list is
// even loaded, so one bad block leaves that list untouched.
int cmd_trust(const keytool_options& o, const std::string& file, const std::string& dir) {
  std::string text;
  int e = read_whole_file(file, text);
  if (e) {
    keytool_error("%s: %s", file.c_str(), os_error_text(e).c_str());
    return KEYTOOL_FAIL;
  }
  std::vector<public_key_block> incoming;
  std::vector<public_key_damage> damaged;
  // Reading damaged[0] depends on the parser recording at least one damage whenever it returns
  // something other than PK_PARSE_END.
  if (parse_public_keys(text, incoming, &damaged) != PK_PARSE_END) {
    keytool_error("%s: key block %zu (line %zu) is damaged; nothing was added", file.c_str(), damaged[0].block,
                  damaged[0].line);
    return KEYTOOL_FAIL;
  }
  if (incoming.empty()) {
    keytool_error("%s: no public key block found", file.c_str());
    return KEYTOOL_FAIL;
  }
  for (const public_key_block& b : incoming)
    if (!public_key_is_writable(b.entry.key)) {
      keytool_error("%s: key %s has no usable exponent; nothing was added", file.c_str(),
            hex_string(b.entry.key_hash, 20).c_str());
      return KEYTOOL_FAIL;
    }

  system_clock_source clock;
  crypto_context ctx(clock);
  ctx.profile_base = dir + "default";
  const std::string pr3 = ctx.profile_base + ".pr3";
  bool missing = false;
  // Rewriting a damaged file would drop the keys behind the damage.
  if (!load_key_file(ctx, pr3, missing)) return KEYTOOL_FAIL;

  int added = 0;
  for (const public_key_block& b : incoming) {
    std::string hash = hex_string(b.entry.key_hash, 20);
    // Added keys go into ctx at once, so this lookup runs against lists that already include
    // earlier blocks of the same file.
    if (is_key_known(ctx, b.entry.key)) {
      std::printf("known   %s %s\n", hash.c_str(), printable_name(b.entry.name).c_str());
      continue;
    }
    // --pending can only lower a key's standing: a block marked pending in the file stays pending
    // without the option too.
    bool pending = o.pending || b.pending;
    (pending ? ctx.pending_keys : ctx.trusted_keys).push_back(std::make_unique<public_key_entry>(b.entry));
    std::printf("added   %s %s as %s\n", hash.c_str(), printable_name(b.entry.name).c_str(),
                pending ? "pending" : "trusted");
    added++;
  }
  if (added == 0) {
    std::printf("no new keys; %s unchanged\n", pr3.c_str());
    return KEYTOOL_OK;
  }
  // The file is encoded afresh from ctx, which is why the existing keys had to be loaded
  // completely first.
  std::string out = encode_public_key_file(ctx);
  e = write_file_atomically(pr3, out.data(), out.size(), 0600);
  if (e) {
    keytool_error("%s: %s", pr3.c_str(), os_error_text(e).c_str());
    return KEYTOOL_FAIL;
  }
  std::printf("wrote %s (%d new); a running server loads the new keys within a second\n", pr3.c_str(), added);
  return KEYTOOL_OK;
}

int cmd_list(const std::string& dir) {
  system_clock_source clock;
  crypto_context ctx(clock);
  const std::string pr3 = dir + "default.pr3";
  bool missing = false;
  // A failed load does not stop the listing: the keys that could be read are printed, and the exit
  // status reports the failure. A missing file is a success.
  bool ok = load_key_file(ctx, pr3, missing);
  if (missing) {
    std::printf("no public key file %s\n", pr3.c_str());
    return KEYTOOL_OK;
  }
  for (const auto& e : ctx.trusted_keys)
    std::printf("trusted %s %s\n", hex_string(e->key_hash, 20).c_str(), printable_name(e->name).c_str());
  for (const auto& e : ctx.pending_keys)
    std::printf("pending %s %s\n", hex_string(e->key_hash, 20).c_str(), printable_name(e->name).c_str());
  std::printf("%zu trusted, %zu pending\n", ctx.trusted_keys.size(), ctx.pending_keys.size());
  return ok ? KEYTOOL_OK : KEYTOOL_FAIL;
}

}  // namespace

int kestakey_main(int argc, char** argv) {
  keytool_options o;
  int r = keytool_parse(argc, argv, o);
  if (r != KEYTOOL_OK) return r;
  if (o.command.empty()) {
    std::fputs(keytool_usage(), o.help ? stdout : stderr);
    return o.help ? KEYTOOL_OK : KEYTOOL_USAGE;
  }
  // The help lookup doubles as the test for a known command, before any argument or directory is
  // examined.
  const char* help = keytool_command_help(o.command);
  if (!help) {
    keytool_error("unknown command '%s' (see kestakey --help)", o.command.c_str());
    return KEYTOOL_USAGE;
  }
  if (o.help) {
    std::fputs(help, stdout);
    if (keytool_takes_password(o.command)) std::fputs(keytool_password_help(), stdout);
    return KEYTOOL_OK;
  }
  size_t want = o.command == "trust" ? 2 : 1;
  size_t need = o.command == "trust" ? 1 : 0;
  if (o.args.size() < need || o.args.size() > want) {
    keytool_error("wrong number of arguments (see kestakey %s --help)", o.command.c_str());
    return KEYTOOL_USAGE;
  }
  std::string dir;
  // DIR is present only when the full count was given. "trust a.pub" has one of two arguments and
  // uses the default directory; "trust a.pub /srv/node" takes the last one.
  if (!node_dir(o.args.size() == want ? o.args.back() : std::string(), dir)) return KEYTOOL_FAIL;
  if (o.command == "init") return cmd_init(o, dir);
  if (o.command == "export") return cmd_export(o, dir);
  if (o.command == "trust") return cmd_trust(o, o.args[0], dir);
  if (o.command == "list") return cmd_list(dir);
  if (o.command == "check") return keytool_check(dir);
  // Reached by any command that has help text but no branch above, so a new command needs its own
  // branch or it would overwrite the seed.
  return cmd_seed(dir);
}
