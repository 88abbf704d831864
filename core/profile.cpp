/*
 * Reads the profile into a fresh settings store and copies the values the node uses often into
 * n.prof, with defaults and length limits applied. The same path serves start-up and reload, so
 * each derived value is set again or cleared on every run. Access list and persistent links load
 * last, from the finished store; profile_reload adds only a rescan request.
 */
#include <cstring>
#include <string>

#include "common/hex.h"
#include "core/layer_steps.h"
#include "core/node.h"
#include "core/operator_report.h"
#include "crypto/sha1.h"

void profile_load(node& n) {
  std::string path = n.profile_base + ".pr0";
  n.log.write(1, "loading config from %s", path.c_str());

  // The old store is saved first when dirty, so values changed in memory
  // reach the file before it is read again.
  (void)n.save_settings();
  // Dropped before the load, because a store that is still dirty saves itself as it goes; a plain
  // assignment would let that write happen after the file was read.
  n.settings.reset();
  n.settings = C_Settings::load(path, n.fs);
  C_Settings& s = *n.settings;

  // Set before report_profile_problems, which may raise it again to get its lines out.
  n.log.threshold = s.get_int("loglevel", 2);
  n.log.flush_each_line = s.get_int("logflushauto", 0) != 0;
  report_profile_problems(n);

  step_reload_public_keys(n);

  profile_values& p = n.prof;
  p.forceip_mode = s.get_int("forceip_dynip_mo", 2);
  p.forceip_name = s.get_string("forceip_name", "");
  if (p.forceip_name.size() > 255) p.forceip_name.resize(255);
  step_resolve_forced_address(n);

  p.conspeed = s.get_int("conspeed", 128);
  // The default depends on conspeed, which must be read first: 64 gives 0, 65 gives 1.
  p.route = s.get_int("route", p.conspeed > 64 ? 1 : 0);
  p.ac_use = s.get_int("ac_use", 0);
  p.downloadflags = s.get_int("downloadflags", 7);
  p.dorefresh = s.get_int("dorefresh", 0);
  p.keydistflags = s.get_int("keydistflags", 6);
  p.throttleflag = s.get_int("throttleflag", 0);
  p.throttlesend = s.get_int("throttlesend", 12);
  p.throttlerecv = s.get_int("throttlerecv", 12);
  p.fastlinks = s.get_int("fastlinks", 0);
  p.tracebroadcasts = s.get_int("tracebroadcasts", 0);
  p.relayhigherttl = s.get_int("relayhigherttl", 0);
  p.linkusertimeout = s.get_int("linkusertimeout", LINK_USER_TIMEOUT_DEFAULT_S);
  p.linktimeout = s.get_int("linktimeout", 0);
  p.replacestale = s.get_int("replacestale", 0);
  p.autoconnect = s.get_int("autoconnect", 0);
  p.autoconnectprivate = s.get_int("autoconnectprivate", 0);
  p.portmap = s.get_int("portmap", 0);

  p.nick = s.get_string("nick", "");
  if (p.nick.size() > 31) p.nick.resize(31);
  if (!p.nick.empty() && (p.nick[0] == '#' || p.nick[0] == '&')) p.nick.clear();

  std::string id = s.get_string("clientid128", "");
  if (id.size() > 32) id.resize(32);
  // A text that is too short or not hex is replaced by a random id, stored so that later runs keep
  // it.
  if (id.size() < 32 || hex_decode_id(id.c_str(), p.client_id) != 0) {
    (void)random_guid(n.rng, p.client_id);
    hex_encode(p.client_id, 16, p.client_id_text);
    s.set_string("clientid128", p.client_id_text);
  } else {
    // Encoding the decoded bytes again gives the text one form, however the profile spelled it.
    hex_encode(p.client_id, 16, p.client_id_text);
  }

  std::string net_name = s.get_string("networkname", "");
  if (!net_name.empty()) {
    sha1(net_name.data(), net_name.size(), n.network_digest);
    n.network_name_set = true;
    n.presharedkey = s.get_int("presharedkey", 0);
    n.network_cipher.set_key(n.network_digest, 20);
  } else {
    // A reload that drops the network name must not leave the old digest or cipher key in use.
    n.network_name_set = false;
    n.presharedkey = 0;
    std::memset(n.network_digest, 0, sizeof n.network_digest);
    n.network_cipher.wipe();
  }

  step_access_list_load(n);
  step_persistent_links_load(n);
}

void profile_reload(node& n) {
  profile_load(n);
  step_request_rescan(n);
}
