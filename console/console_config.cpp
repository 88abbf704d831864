/*
 * Turns the profile's keys into a console_config, checking port, bind address and token in that
 * order, then the upload keys. A bad port or address returns before the token step, so the profile
 * is not rewritten for a console that stays off. Upload problems never stop the console; they only
 * leave upload_dir empty.
 */
#include "console/console_config.h"

#include <cctype>

#include "common/hex.h"
#include "common/wipe.h"
#include "crypto/random.h"
#include "files/sharedb_manage.h"
#include "platform/file.h"
#include "core/node.h"
#include "platform/file_stamp.h"
#include "platform/socket.h"

bool console_token_valid(const std::string& text) {
  if (text.size() != CONSOLE_TOKEN_DIGITS) return false;
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

bool console_config_load(node& n, console_config& out) {
  // Later checks can fail after some fields are set, so out is meant for use only when the result
  // is true.
  out = console_config{};
  const int32_t port = n.setting_int("webport", 0);
  if (port == 0) return false;
  if (port < 0 || port > 65535) {
    n.log.write(LOG_ERROR, "web console: webport %d is not a port number; the console stays off", int(port));
    return false;
  }
  out.port = uint16_t(port);

  out.bind = n.setting_str("webbind", CONSOLE_DEFAULT_BIND);
  // A key that is present but empty counts as absent.
  if (out.bind.empty()) out.bind = CONSOLE_DEFAULT_BIND;
  const uint32_t address = parse_dotted_address(out.bind.c_str());
  if (address == IPV4_NONE) {
    n.log.write(LOG_ERROR, "web console: webbind %s is not a dotted IPv4 address; the console stays off",
                log_safe_text(out.bind.c_str()).c_str());
    return false;
  }
  // Network order: the first byte in memory is the first of the dotted four.
  if (reinterpret_cast<const uint8_t*>(&address)[0] != 127) {
    n.log.write(LOG_CRITICAL, "web console: listening on %s, reachable from other hosts; every request needs the token",
                out.bind.c_str());
  }

  out.token = n.setting_str("webtoken", "");
  if (!console_token_valid(out.token)) {
    // Two digits per byte: 16 random bytes give the 32 digits.
    uint8_t raw[CONSOLE_TOKEN_DIGITS / 2];
    if (random_generate(n.rng, raw, sizeof raw) != 0) {
      n.log.write(LOG_ERROR, "web console: no random token could be made; the console stays off");
      return false;
    }
    out.token = hex_string(raw, sizeof raw);
    secure_wipe(raw, sizeof raw);
    // Has to be read before set_string, after which a value would always be found.
    const bool had_one = n.setting_str("webtoken", nullptr) != nullptr;
    n.settings->set_string("webtoken", out.token.c_str());
    // A failed save is not fatal: out.token already holds the new token for this run.
    if (!n.settings->save()) n.log.write(LOG_ERROR, "web console: the new webtoken could not be saved in the profile");
    n.log.write(LOG_CONSOLE, "web console: %s webtoken stored in the profile", had_one ? "malformed webtoken replaced; new" : "new");
  }
  // A token the node made went out with an owner-only profile; one written
  // by hand sits in whatever file the operator made.
  const std::string path = n.settings->path();
  // Checked after a possible save, so the mode is that of the file as it now stands.
  const file_stamp st = stamp_of(path);
  if (st.exists && mode_open_to_others(st.mode)) {
    n.log.write(LOG_CRITICAL,
                "The profile %s holds webtoken and others may read it (mode %s): chmod 600 it; the token opens the "
                "web console",
                path.c_str(), mode_text(st.mode).c_str());
  }
  console_upload_config(n, out);
  return true;
}

void console_upload_config(node& n, console_config& out) {
  const int32_t mib = n.setting_int("webuploadmax", CONSOLE_UPLOAD_MAX_MIB);
  // Zero or negative falls back to 1024 MiB, which is 1073741824 bytes. Widening before the shift
  // matters: 4096 MiB would not fit in 32 bits.
  out.upload_max = uint64_t(mib > 0 ? mib : CONSOLE_UPLOAD_MAX_MIB) << 20;
  // Trailing slashes are cut here and from each root, so "/srv/up/" equals "/srv/up"; a lone "/"
  // stays.
  std::string dir = n.setting_str("webuploadpath", "");
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // Cleared first, so each early return leaves uploads off.
  out.upload_dir.clear();
  if (dir.empty()) return;
  bool shared = false;
  // The comparison is by text, so another spelling of the same folder does not match.
  for (std::string root : sharedb_root_list(n.setting_str("databasepath", ""))) {
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    if (root == dir) shared = true;
  }
  const char* why = !shared ? "is not one of databasepath's folders (what arrives would not be shared)"
                    : !is_directory(dir) ? "is not a folder"
                                         : nullptr;
  if (why) {
    n.log.write(LOG_ERROR, "web console: webuploadpath %s %s; uploads from the browser stay off",
                log_safe_text(dir.c_str()).c_str(), why);
    return;
  }
  out.upload_dir = dir;
}
