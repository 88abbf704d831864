/*
 * Turns what the node knows about its own set-up into log lines for the operator. The profile
 * check, the listener line and the keypass check report without changing the node, apart from a
 * log threshold that is raised and put back. The public key watch also acts: it reloads the keys
 * and notes in the node when it last looked. profile_load calls the profile check right after
 * setting the threshold from loglevel, so the check judges the new level.
 */
#include "core/operator_report.h"

#include <cstdio>

#include "core/layer_steps.h"
#include "core/node.h"
#include "core/profile_keys.h"
#include "net/listen.h"
#include "platform/file_stamp.h"
#include "platform/os_error.h"

void report_profile_problems(node& n) {
  const std::vector<profile_problem> problems = profile_problems(*n.settings);
  const int threshold = n.log.threshold;
  bool raised = false;
  // Problems come in profile order, so a bad loglevel may stand behind others; it is looked for
  // before the first line is written. loglevel=0 is in range, gives no problem and keeps the log
  // silent, while loglevel=-1 is below the range and raises it.
  for (const profile_problem& p : problems)
    if (p.key == "loglevel" && !n.log.enabled(LOG_CRITICAL)) {
      n.log.threshold = LOG_CRITICAL;
      raised = true;
    }
  for (const profile_problem& p : problems) {
    // An unknown key may be meant for another program; one a letter or two
    // off a known key is most likely a typo that changes what the server does.
    const bool typo = !p.unknown || p.text.find("did you mean") != std::string::npos;
    n.log.write(typo ? LOG_CRITICAL : LOG_WARNING, "Profile: %s", log_safe_text(p.text.c_str()).c_str());
  }
  if (raised) n.log.threshold = threshold;
}

void report_listener(node& n) {
  if (n.prof.route == 0) {
    n.log.write(LOG_CRITICAL, "No listener: route is 0 (with conspeed %d and no route key, the node does not relay)",
                int(n.prof.conspeed));
    return;
  }
  if (n.setting_int("listen", 1) == 0) {
    n.log.write(LOG_CRITICAL, "No listener: listen is 0");
    return;
  }
  // The null test must stay ahead of the calls below, which use the listener.
  if (!n.listener) {
    n.log.write(LOG_CRITICAL, "No listener: the port is 0 (port=%s)", n.setting_str("port", ""));
    return;
  }
  if (n.listener->listening()) {
    n.log.write(LOG_CRITICAL, "Listening on 0.0.0.0:%d", int(n.listener->bound_port()));
    return;
  }
  n.log.write(LOG_CRITICAL, "Cannot listen on port %d: %s; no incoming links until a restart",
              int(n.listener->get_port()), os_error_text(n.listener->error()).c_str());
}

void report_exposed_keypass(node& n) {
  if (!n.settings->get_string("keypass", nullptr)) return;
  const std::string path = n.settings->path();
  const file_stamp st = stamp_of(path);
  if (!st.exists || !mode_open_to_others(st.mode)) return;
  const std::string mode = mode_text(st.mode);
  n.log.write(LOG_CRITICAL,
              "The profile %s holds keypass and others may read it (mode %s): chmod 600 it, or move the password "
              "to a keypassfile",
              path.c_str(), mode.c_str());
}

void watch_public_keys(node& n) {
  const uint32_t now = n.clock.now_seconds();
  // Calls within one clock second stop here, so the file is stamped at most once a second. Testing
  // for a different second, not a later one, keeps the watch working when the clock is set back.
  if (now == n.public_keys_checked_at) return;
  n.public_keys_checked_at = now;
  const std::string path = n.profile_base + ".pr3";
  if (stamp_of(path) == n.public_keys_stamp) return;
  step_reload_public_keys(n);
  n.log.write(LOG_CRITICAL, "Public keys changed on disk: reloaded %s (%zu trusted, %zu pending)", path.c_str(),
              n.trusted_keys.size(), n.pending_keys.size());
}
