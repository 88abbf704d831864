/*
 * Judges the values in a settings store against a fixed table of keys and words a line for each
 * odd one. profile_problems walks the store, looks each name up with find_profile_key, and sends
 * numbers through check_number; unknown names go to nearest_profile_key, which uses edit_distance
 * to suggest a spelling. The effect functions describe what a value leads to, so their limits have
 * to match those of the code that uses the value. Nothing here changes the store.
 */
#include "core/profile_keys.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdio>
#include <cstring>

#include "common/settings.h"
#include "core/node.h"
#include "net/autoconnect.h"
#include "net/conspeed.h"

namespace {

// Held in 64 bits like the table's limits, so that range and mask tests on int32 values cannot
// overflow.
constexpr int64_t kMax = INT32_MAX;

// Describes the port after the cut to 16 bits. 65536 becomes 0 and is reported as port 0, while a
// plain 0 just says that there is no listener.
std::string port_effect(const C_Settings&, int32_t used) {
  const uint16_t port = uint16_t(used);
  if (port == 0) return used == 0 ? "no listener" : "port 0: no listener";
  return "port " + std::to_string(port);
}

std::string conspeed_effect(const C_Settings& s, int32_t used) {
  std::string t = std::to_string(run_passes_for(used)) + " run pass" + (run_passes_for(used) == 1 ? "" : "es") +
                  " a tick, " + std::to_string(conspeed_chunk(used)) + "-byte send window";
  const char* route = s.get_string("route", nullptr);
  // Repeats the default in profile_load, where a conspeed of 64 or less turns route off unless the
  // profile sets it. An empty route value counts as missing.
  if (used <= 64 && (!route || !*route)) t += "; without a route key route is 0: no relaying and no listener";
  return t;
}

std::string loglevel_effect(const C_Settings&, int32_t used) {
  // Zero and negative levels both silence the log, although only the negative ones fall outside
  // the table's range.
  if (used <= 0) return "the log is silenced";
  if (used > LOG_DEBUG) return "every line is logged";
  return "lines up to level " + std::to_string(used);
}

// An empty result means there is nothing special to say, and effect_of then falls back to the
// words for the key's kind. The functions below follow the same rule.
std::string limit_effect(const C_Settings&, int32_t used) { return used <= 0 ? "no limit" : std::string(); }

std::string maxsize_effect(const C_Settings&, int32_t used) {
  return used <= 0 ? "no limit beyond the download folder's free space" : std::string();
}

std::string sha_effect(const C_Settings&, int32_t used) {
  return used < 0 ? "the SHA-1 of every served file is computed" : std::string();
}

std::string refresh_effect(const C_Settings&, int32_t used) {
  return used <= 0 ? "a rescan starts right after the last one ends" : std::string();
}

std::string webport_effect(const C_Settings&, int32_t used) {
  if (used <= 0 || used > 65535) return "the web console stays off";
  return "web console on port " + std::to_string(used);
}

// Both ends need their own words: zero or less turns the feature off, while too large a number is
// cut to the maximum instead of being refused.
std::string autoconnect_effect(const C_Settings&, int32_t used) {
  if (used <= 0) return "off";
  if (used > AUTOCONNECT_MAX) return "cut to " + std::to_string(AUTOCONNECT_MAX) + " links";
  return std::string();
}

std::string user_timeout_effect(const C_Settings&, int32_t used) {
  if (used <= 0) return "the system's own user time-out";
  if (used > LINK_USER_TIMEOUT_MAX_S) return "cut to " + std::to_string(LINK_USER_TIMEOUT_MAX_S) + " s";
  return std::string();
}

std::string link_timeout_effect(const C_Settings&, int32_t used) {
  if (used <= 0) return "silent links stay open";
  if (used > LINK_TIMEOUT_MAX_S) return "cut to " + std::to_string(LINK_TIMEOUT_MAX_S) + " s";
  return std::string();
}

// One line per key. Integers the server only carries take any number.
const std::vector<profile_key> kKeys = {
    {"loglevel", KEY_INT, 0, 6, loglevel_effect},
    {"logflushauto", KEY_FLAG, 0, 1, nullptr},
    {"forceip_dynip_mo", KEY_INT, 0, 2, nullptr},
    {"forceip_name", KEY_TEXT, 0, 255, nullptr},
    {"conspeed", KEY_INT, 1, kMax, conspeed_effect},
    {"route", KEY_FLAG, 0, 1, nullptr},
    {"keepupnet", KEY_ANY, 0, 0, nullptr},
    {"ac_use", KEY_FLAG, 0, 1, nullptr},
    {"ac_cnt", KEY_INT, 0, kMax, nullptr},
    {"ac_", KEY_TEXT, 0, 0, nullptr},
    {"downloadflags", KEY_BITS, 0, 7, nullptr},
    {"dorefresh", KEY_FLAG, 0, 1, nullptr},
    {"recv_maxdl", KEY_INT, 0, kMax, limit_effect},
    {"recv_maxdl_host", KEY_INT, 0, kMax, limit_effect},
    {"recv_maxsize", KEY_INT, 0, kMax, maxsize_effect},
    {"keydistflags", KEY_BITS, 0, 7, nullptr},
    {"throttleflag", KEY_BITS, 0, 63, nullptr},
    {"throttlesend", KEY_INT, 1, 2097151, nullptr},
    {"throttlerecv", KEY_INT, 1, 2097151, nullptr},
    {"chat_timestamp", KEY_ANY, 0, 0, nullptr},
    {"nick", KEY_TEXT, 0, 31, nullptr},
    {"clientid128", KEY_TEXT, 0, 0, nullptr},
    {"networkname", KEY_TEXT, 0, 0, nullptr},
    {"presharedkey", KEY_FLAG, 0, 1, nullptr},
    {"storepass", KEY_FLAG, 0, 1, nullptr},
    {"keypass", KEY_TEXT, 0, 0, nullptr},
    {"keypassfile", KEY_TEXT, 0, 0, nullptr},
    {"downloadpath", KEY_TEXT, 0, 0, nullptr},
    {"listen", KEY_FLAG, 0, 1, nullptr},
    {"port", KEY_INT, 1, 65535, port_effect},
    {"db_save", KEY_FLAG, 0, 1, nullptr},
    {"scanonstartup", KEY_FLAG, 0, 1, nullptr},
    {"use_extlist", KEY_FLAG, 0, 1, nullptr},
    {"extlist", KEY_TEXT, 0, 0, nullptr},
    {"databasepath", KEY_TEXT, 0, 0, nullptr},
    {"refreshint", KEY_INT, 1, kMax / 60, refresh_effect},
    {"bcastkey", KEY_FLAG, 0, 1, nullptr},
    {"advertise_listen", KEY_FLAG, 0, 1, nullptr},
    {"userinfo", KEY_TEXT, 0, 0, nullptr},
    {"directxfers_conn", KEY_FLAG, 0, 1, nullptr},
    {"limit_in_cons", KEY_INT, 0, kMax, limit_effect},
    {"limit_in_cons_ho", KEY_INT, 0, kMax, limit_effect},
    {"limit_pending_ho", KEY_INT, 0, kMax, limit_effect},
    {"accept_uploads", KEY_BITS, 0, 7, nullptr},
    {"limit_uls", KEY_FLAG, 0, 1, nullptr},
    {"ul_limit", KEY_INT, 1, kMax, nullptr},
    {"ulfullpaths", KEY_FLAG, 0, 1, nullptr},
    {"shafiles", KEY_FLAG, 0, 1, nullptr},
    {"maxsizesha", KEY_INT, 0, kMax, sha_effect},
    {"nickonxfers", KEY_FLAG, 0, 1, nullptr},
    {"directxfers", KEY_FLAG, 0, 1, nullptr},
    {"download_only_on", KEY_FLAG, 0, 1, nullptr},
    {"fastlinks", KEY_FLAG, 0, 1, nullptr},
    {"tracebroadcasts", KEY_FLAG, 0, 1, nullptr},
    {"relayhigherttl", KEY_FLAG, 0, 1, nullptr},
    {"linkusertimeout", KEY_INT, 0, LINK_USER_TIMEOUT_MAX_S, user_timeout_effect},
    {"linktimeout", KEY_INT, 0, LINK_TIMEOUT_MAX_S, link_timeout_effect},
    {"replacestale", KEY_FLAG, 0, 1, nullptr},
    {"connectto", KEY_TEXT, 0, 0, nullptr},
    {"autoconnect", KEY_INT, 0, AUTOCONNECT_MAX, autoconnect_effect},
    {"autoconnectprivate", KEY_FLAG, 0, 1, nullptr},
    {"portmap", KEY_FLAG, 0, 1, nullptr},
    {"webport", KEY_INT, 0, 65535, webport_effect},
    {"webbind", KEY_TEXT, 0, 15, nullptr},
    {"webtoken", KEY_TEXT, 0, 0, nullptr},
};

// Spelled out instead of using isspace, whose answer depends on the locale and which must not be
// given a negative char.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Only NUMBER_OK goes on to the range checks; with the other forms the number in use may have
// little to do with the text.
enum number_form { NUMBER_OK, NUMBER_NONE, NUMBER_TRAILING, NUMBER_TOO_LARGE };

// How the settings store's integer reading sees a text: leading blanks, a
// sign and digits; anything else is not a number.
number_form number_form_of(const char* v) {
  const char* p = v;
  while (is_blank(*p)) p++;
  // One sign at most: with "--5" the second sign is no digit, so the text counts as having no
  // number.
  if (*p == '+' || *p == '-') p++;
  const char* digits = p;
  int64_t n = 0;
  bool big = false;
  while (*p >= '0' && *p <= '9') {
    n = n * 10 + (*p++ - '0');
    // Holding the sum at 2147483648 keeps further digits from overflowing 64 bits, however long
    // the text is. The limit is one above INT32_MAX because the sign is not looked at here and
    // -2147483648 is a valid value.
    if (n > int64_t(INT32_MAX) + 1) big = true, n = int64_t(INT32_MAX) + 1;
  }
  // Reached for a blank text or a lone sign as well as for words.
  if (p == digits) return NUMBER_NONE;
  while (is_blank(*p)) p++;
  // Trailing text wins over size, so a huge number followed by letters is reported as not a
  // number.
  if (*p) return NUMBER_TRAILING;
  return big ? NUMBER_TOO_LARGE : NUMBER_OK;
}

// Asks the key's own function first, then falls back to the kind. A kind without words of its own
// just says that the number is used unchanged.
std::string effect_of(const profile_key& k, const C_Settings& s, int32_t used) {
  if (k.effect) {
    std::string e = k.effect(s, used);
    if (!e.empty()) return e;
  }
  switch (k.kind) {
    case KEY_FLAG: return used != 0 ? "on" : "off";
    // The highest set bit of max names the range: 7 has 61 leading zeros, which gives bits 0 to 2,
    // and 63 gives bits 0 to 5. This needs a max that is an unbroken run of ones from bit 0.
    case KEY_BITS: return "only bits 0 to " + std::to_string(63 - std::countl_zero(uint64_t(k.max))) + " count";
    default: return "it is used as it is";
  }
}

std::string check_number(const profile_key& k, const C_Settings& s, const std::string& name, const char* value) {
  // Asked from the store instead of being worked out from the text, so the line names the number
  // the server really gets.
  const int32_t used = s.get_int(name.c_str(), 0);
  const std::string head = name + "=" + value;
  switch (number_form_of(value)) {
    case NUMBER_NONE:
    case NUMBER_TRAILING:
      return head + " is not a number; " + std::to_string(used) + " is used: " + effect_of(k, s, used);
    case NUMBER_TOO_LARGE:
      return head + " is too large; " + std::to_string(used) + " is used: " + effect_of(k, s, used);
    case NUMBER_OK: break;
  }
  if (k.kind == KEY_BITS) {
    // With max 7 a value of 9 leaves bit 3 over and is reported. Negative values are refused by
    // the sign test, whatever their low bits are.
    if (used >= 0 && (int64_t(used) & ~k.max) == 0) return std::string();
    return head + " has bits outside " + std::to_string(k.max) + "; " + effect_of(k, s, used);
  }
  if (used >= k.min && used <= k.max) return std::string();
  if (k.kind == KEY_FLAG) return head + " is neither 0 nor 1; it counts as " + effect_of(k, s, used);
  const bool below = used < k.min;
  // For refreshint=0 this gives "refreshint=0 is below 1; a rescan starts right after the last one
  // ends".
  std::string t = head + " is " + (below ? "below " : "above ") + std::to_string(below ? k.min : k.max) + "; ";
  // Comparing addresses works because each key has one entry in the table. 70000 is above 65535
  // and is described as port 4464, which is 70000 - 65536.
  if (&k == find_profile_key("port") && used != 0) {
    // The described handling keeps only the low 16 bits of the number.
    return t + "cut to its low 16 bits it gives " + effect_of(k, s, used);
  }
  return t + effect_of(k, s, used);
}

// Edit distance with adjacent swaps counted as one edit, ignoring case; any
// distance above limit is reported as limit + 1. Once two rows in a row are
// all above limit, no later cell can come back under it, so the rest is
// not computed.
size_t edit_distance(const std::string& a, const std::string& b, size_t limit) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
  const size_t w = b.size() + 1;
  // One flat table with a row for each prefix of a and a column for each prefix of b; row and
  // column 0 hold the cost of deleting or inserting everything.
  std::vector<size_t> d((a.size() + 1) * w);
  auto at = [&](size_t i, size_t j) -> size_t& { return d[i * w + j]; };
  for (size_t i = 0; i <= a.size(); i++) at(i, 0) = i;
  for (size_t j = 0; j <= b.size(); j++) at(0, j) = j;
  bool prev_over = false;
  for (size_t i = 1; i <= a.size(); i++) {
    size_t row_min = at(i, 0);
    for (size_t j = 1; j <= b.size(); j++) {
      size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
      size_t v = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, at(i - 1, j - 1) + cost});
      // Looks two rows and two columns back for a swapped pair. "prot" against "port" costs 1 this
      // way; as two replacements it would cost 2 and miss the limit for short names.
      if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) && lower(a[i - 2]) == lower(b[j - 1]))
        v = std::min(v, at(i - 2, j - 2) + 1);
      at(i, j) = v;
      row_min = std::min(row_min, v);
    }
    const bool over = row_min > limit;
    if (over && prev_over) return limit + 1;
    prev_over = over;
  }
  // Capped so that callers can treat every result above the limit alike.
  return std::min(at(a.size(), b.size()), limit + 1);
}

// "ac_" stands for ac_0, ac_1, ...
bool is_prefix_key(const profile_key& k) {
  size_t len = std::strlen(k.name);
  return len > 0 && k.name[len - 1] == '_';
}

}  // namespace

const std::vector<profile_key>& profile_key_table() { return kKeys; }

const profile_key* find_profile_key(const std::string& name) {
  for (const profile_key& k : kKeys) {
    if (is_prefix_key(k)) {
      const size_t len = std::strlen(k.name);
      // At least one digit must follow the prefix: "ac_12" matches, while "ac_" and "ac_x" do not.
      // "ac_use" and "ac_cnt" have entries of their own.
      if (name.size() > len && name.compare(0, len, k.name) == 0 &&
          name.find_first_not_of("0123456789", len) == std::string::npos)
        return &k;
      continue;
    }
    // Names are matched with their case, unlike in the typo search, so a key in the wrong case is
    // unknown but gets the right spelling suggested.
    if (name == k.name) return &k;
    // The store keeps a name's first SETTINGS_NAME_MAX characters: a
    // longer key stands in the profile cut to that.
    if (name.size() == SETTINGS_NAME_MAX && std::strlen(k.name) > SETTINGS_NAME_MAX &&
        name.compare(0, SETTINGS_NAME_MAX, k.name, SETTINGS_NAME_MAX) == 0)
      return &k;
  }
  return nullptr;
}

std::string nearest_profile_key(const std::string& name) {
  // Starts above any possible distance, so an empty result comes back when no key is close enough.
  std::string best;
  size_t best_d = SIZE_MAX;
  // Short names are a letter or two from many others: ask for more likeness.
  const size_t allowed = name.size() >= 6 ? 2 : 1;
  for (const profile_key& k : kKeys) {
    if (is_prefix_key(k)) continue;
    // The distance is at least the difference in length: a key further off
    // than that can never be the answer, so its table is not worth building.
    const size_t len = std::strlen(k.name);
    if ((len > name.size() ? len - name.size() : name.size() - len) > allowed) continue;
    size_t d = edit_distance(name, k.name, allowed);
    // Only a strictly smaller distance replaces the best one, so among equals the first in the
    // table wins.
    if (d < best_d) best_d = d, best = k.name;
  }
  return best_d <= allowed ? best : std::string();
}

std::vector<profile_problem> profile_problems(const C_Settings& s) {
  std::vector<profile_problem> out;
  for (int i = 0; i < s.count(); i++) {
    const std::string name = s.name_at(i);
    const char* value = s.value_at(i);
    const profile_key* k = find_profile_key(name);
    if (!k) {
      const std::string near = nearest_profile_key(name);
      // Only the name goes into the line, not the value, since nothing is known about what an
      // unknown key holds.
      out.push_back({name,
                     "unknown key " + name + (near.empty() ? "; nothing reads it" : " (did you mean " + near + "?)"),
                     true});
      continue;
    }
    // An empty value gives the default; carried keys are never read.
    if (!*value || k->kind == KEY_ANY) continue;
    std::string text;
    if (k->kind == KEY_TEXT) {
      // A max of 0 means any length is fine. The line leaves out the text itself, unlike the lines
      // for numbers.
      if (k->max > 0 && int64_t(std::strlen(value)) > k->max)
        text = name + " is longer than " + std::to_string(k->max) + " characters; its first " +
               std::to_string(k->max) + " are used";
    } else {
      text = check_number(*k, s, name, value);
    }
    if (!text.empty()) out.push_back({name, text, false});
  }
  return out;
}
