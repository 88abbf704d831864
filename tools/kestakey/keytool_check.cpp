#include "tools/kestakey/keytool_check.h"

#include <cstdio>
#include <string>
#include <vector>

#include "common/settings.h"
#include "common/wipe.h"
#include "core/key_password.h"
#include "core/process.h"
#include "core/profile_keys.h"
#include "crypto/private_key_file.h"
#include "crypto/public_key_file.h"
#include "crypto/rsa.h"
#include "files/sharedb_manage.h"
#include "net/persistent_links.h"
#include "platform/file.h"
#include "platform/file_lock.h"
#include "platform/file_stamp.h"
#include "platform/ini_store.h"
#include "platform/os_error.h"
#include "platform/socket.h"
#include "tools/kestakey/keytool_options.h"

namespace {

// Collects what check finds. Problems stop the server or a link and make
// check fail; warnings are states a node may well be in on purpose (a relay
// shares nothing, a new node trusts nobody yet); notes only inform.
struct findings {
  std::vector<std::string> problems;
  std::vector<std::string> warnings;
  std::vector<std::string> notes;
  void problem(const std::string& s) { problems.push_back(s); }
  void warning(const std::string& s) { warnings.push_back(s); }
  void note(const std::string& s) { notes.push_back(s); }
};

// A secret file that the group or others may read.
void check_owner_only(findings& f, const std::string& path, const char* what) {
  // A missing file is passed over in silence, since reporting that is up to the caller.
  const file_stamp st = stamp_of(path);
  if (st.exists && mode_open_to_others(st.mode))
    f.problem(path + ": holds " + what + " and others may read it (mode " + mode_text(st.mode) + "): chmod 600 " +
              path);
}

// Reads the seed only to learn whether it is valid, then wipes it. The mode of the file is checked
// only when there is a seed in it to protect.
void check_seed(findings& f, const std::string& dir) {
  const std::string ini = dir + "kestasrv.ini";
  uint8_t seed[16];
  const bool ok = ini_read_struct16(ini, "config", "rngseedn", seed);
  secure_wipe(seed, sizeof seed);
  if (!ok) {
    f.problem(ini + ": no valid random seed (rngseedn under [config]); the server will not start (kestakey seed " +
              dir + ")");
    return;
  }
  check_owner_only(f, ini, "the random seed");
}

// Does a real decode with the password the profile leads to, because only that shows that key and
// password belong together. It never prompts, so the check can run unattended.
void check_private_key(findings& f, const std::string& dir, const C_Settings& profile) {
  const std::string pr4 = dir + "default.pr4";
  std::string text;
  if (int e = read_whole_file(pr4, text); e != 0) {
    f.problem(pr4 + ": " + os_error_text(e) + (file_exists(pr4) ? "" : " (kestakey init " + dir + " makes a key)"));
    return;
  }
  key_password pass;
  find_key_password(profile, dir, pass);
  // A faulty password source is reported but does not end the check; the decode below still runs
  // and may add a second problem.
  if (!pass.problem.empty()) f.problem(pass.problem);
  rsa_private_key key;
  const char* reason = nullptr;
  // Without a configured password the empty one is tried, so a key made with --no-password passes
  // even if the profile does not mention it.
  const int r = decode_private_key(text, pass.given ? pass.text.c_str() : "", key, &reason);
  // Only the result code and reason are needed from here on, so the key and the file text are
  // wiped before any message is built.
  secure_wipe(&key, sizeof key);
  secure_wipe(text.data(), text.size());
  // Tells two causes of the same result apart: no password was configured, or the configured one
  // does not fit. The second message names the source so the user knows which setting to correct.
  if (r == PK_READ_WRONG_PASSWORD && !pass.given) {
    f.problem(pr4 + ": the key needs a password and none is configured (keypassfile, a keypass credential, or "
              "storepass=1 with keypass); the server would ask on its terminal");
  } else if (r == PK_READ_WRONG_PASSWORD) {
    f.problem(pr4 + ": wrong password from " + pass.source);
  } else if (r != PK_READ_OK) {
    f.problem(pr4 + ": " + (reason ? reason : "cannot be read"));
  }
  check_owner_only(f, pr4, "the private key");
}

void check_public_keys(findings& f, const std::string& dir) {
  const std::string pr3 = dir + "default.pr3";
  const std::string no_link = "no node can link until one is trusted (kestakey trust FILE " + dir + ")";
  std::string text;
  if (int e = read_whole_file(pr3, text); e != 0) {
    if (file_exists(pr3))
      f.problem(pr3 + ": " + os_error_text(e) + "; the server trusts no key from it");
    else
      f.warning(pr3 + ": no public key file, this node trusts nobody yet; " + no_link);
    return;
  }
  std::vector<public_key_block> blocks;
  std::vector<public_key_damage> damaged;
  (void)parse_public_keys(text, blocks, &damaged);
  for (const public_key_damage& d : damaged)
    f.problem(pr3 + ": key block " + std::to_string(d.block) + " (line " + std::to_string(d.line) +
              ") is damaged; the server skips it, and saves no received key while it is there");
  size_t trusted = 0;
  for (const public_key_block& b : blocks) trusted += b.pending ? 0 : 1;
  if (trusted == 0) f.warning(pr3 + ": no trusted key yet; " + no_link);
}

void check_profile(findings& f, const std::string& pr0, const C_Settings& s) {
  for (const profile_problem& p : profile_problems(s)) f.problem(pr0 + ": " + p.text);
  if (s.get_string("keypass", nullptr)) check_owner_only(f, pr0, "keypass");
  std::vector<connectto_target> targets;
  std::vector<std::string> bad;
  parse_connectto(s.get_string("connectto", ""), targets, bad);
  for (const std::string& entry : bad)
    f.problem(pr0 + ": connectto entry \"" + entry + "\": " + connectto_entry_fault(entry) +
              "; the server never dials it");
}

void check_shares(findings& f, const std::string& pr0, const C_Settings& s) {
  if ((s.get_int("downloadflags", 7) & 1) == 0) return;
  const std::vector<std::string> roots = sharedb_root_list(s.get_string("databasepath", ""));
  if (roots.empty())
    f.warning(pr0 + ": databasepath is empty; nothing is shared (folders are separated by ';'), which suits a "
              "relay-only node");
  for (const std::string& root : roots)
    if (const std::string why = sharedb_root_problem(root); !why.empty()) f.problem("share folder " + root + ": " + why);
}

void check_download_dir(findings& f, const std::string& dir, const C_Settings& s) {
  // An unset or empty downloadpath means the folder "downloads" inside dir. Whether the path was
  // configured is remembered, because a missing folder is judged differently in the two cases.
  std::string path = s.get_string("downloadpath", "");
  const bool configured = !path.empty();
  if (!configured) path = dir + "downloads";
  if (is_directory(path)) {
    if (!directory_writable(path)) f.problem("download folder " + path + ": not writable");
    return;
  }
  if (file_exists(path)) {
    f.problem("download folder " + path + ": not a directory");
    return;
  }
  // The server creates the default folder; a configured one must exist.
  if (configured)
    f.problem("download folder " + path + ": no such directory");
  else if (!directory_writable(dir))
    f.problem(dir + ": not writable; the server cannot create " + path);
}

void check_port(findings& f, const std::string& dir, const C_Settings& s) {
  const int32_t conspeed = s.get_int("conspeed", 128);
  // Follows the defaults for a node that accepts connections: route is on only if conspeed is
  // above 64, so the default 128 gives 1, while a conspeed of 64 with no route setting ends the
  // check here. An explicit route or listen of 0 ends it too.
  if (s.get_int("route", conspeed > 64 ? 1 : 0) == 0 || s.get_int("listen", 1) == 0) return;
  const uint16_t port = uint16_t(s.get_int("port", 1337));
  if (port == 0) return;  // the profile check already says so
  // Must come before the bind: the node's own running server would hold the port and be reported
  // as a conflict. A held lock file therefore gives a note, which does not make the check fail.
  if (file_lock_held_elsewhere(dir + PROGRAM_DIR_LOCK_FILE)) {
    f.note("a server is running in " + dir + "; port " + std::to_string(port) + " is its own");
    return;
  }
  socket_handle sock;
  // Each step runs only if the one before succeeded, so e keeps the first error. The result of the
  // address-reuse option is ignored, as the bind below gives the answer that counts.
  int e = sock.create_tcp();
  // The server binds the same way, so a port left in TIME_WAIT counts as free.
  if (e == 0) (void)sock.set_reuse_address();
  if (e == 0) e = sock.bind_any(port);
  if (e == 0) e = sock.listen(1);
  if (e != 0) f.problem("port " + std::to_string(port) + ": " + os_error_text(e));
}

}  // namespace

int keytool_check(const std::string& dir) {
  findings f;
  const std::string pr0 = dir + "default.pr0";
  std::unique_ptr<C_Settings> profile = C_Settings::load(pr0);
  if (!file_exists(pr0)) f.note(pr0 + " is missing: the server uses every default");
  check_seed(f, dir);
  check_private_key(f, dir, *profile);
  check_public_keys(f, dir);
  check_profile(f, pr0, *profile);
  check_shares(f, pr0, *profile);
  check_download_dir(f, dir, *profile);
  check_port(f, dir, *profile);
  for (const std::string& n : f.notes) std::printf("note: %s\n", n.c_str());
  for (const std::string& w : f.warnings) std::printf("warning: %s\n", w.c_str());
  for (const std::string& p : f.problems) std::printf("%s\n", p.c_str());
  if (f.problems.empty()) {
    if (f.warnings.empty()) std::printf("%s: all is well\n", dir.c_str());
    return KEYTOOL_OK;
  }
  std::fflush(stdout);
  std::fprintf(stderr, "kestakey: %zu problem%s in %s\n", f.problems.size(), f.problems.size() == 1 ? "" : "s",
               dir.c_str());
  return KEYTOOL_FAIL;
}
