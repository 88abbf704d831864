// The lowest layer of a node's context: its clock, log, paths, settings
// store and the values derived from the profile. Each higher layer's
// context extends the one below it, and the node is the topmost, so one
// object holds everything a node owns and several nodes fit in a process.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "common/log.h"
#include "common/settings.h"
#include "platform/file_system.h"

class clock_source;

// linkusertimeout: seconds sent data may stay unacknowledged on a link
// before the system gives it up; the most that still fits the socket
// option in milliseconds.
inline constexpr int32_t LINK_USER_TIMEOUT_DEFAULT_S = 120;
inline constexpr int32_t LINK_USER_TIMEOUT_MAX_S = 2147483;
// linktimeout: seconds of silence after which a link is closed (0: never);
// the most, so the milliseconds fit the 32-bit tick's half range.
inline constexpr int32_t LINK_TIMEOUT_MAX_S = 2147483;

// Values copied from the settings at every profile load.
struct profile_values {
  int32_t forceip_mode = 2;       // forceip_dynip_mo
  std::string forceip_name;       // at most 255 characters
  int32_t conspeed = 128;
  int32_t route = 1;
  int32_t ac_use = 0;
  int32_t downloadflags = 7;
  int32_t dorefresh = 0;
  int32_t keydistflags = 6;
  int32_t throttleflag = 0;
  int32_t throttlesend = 12;
  int32_t throttlerecv = 12;
  int32_t fastlinks = 0;          // non-zero: wait on the links between ticks and run passes as they move
  int32_t tracebroadcasts = 0;    // non-zero: a level-5 line per broadcast sent or relayed
  int32_t relayhigherttl = 0;     // non-zero: relay a duplicate broadcast with more hops left once more
  int32_t linkusertimeout = LINK_USER_TIMEOUT_DEFAULT_S;  // seconds, 0: the system's own
  int32_t linktimeout = 0;        // seconds without anything arriving that close a link; 0: off
  int32_t replacestale = 0;       // non-zero: a trusted key dialling in replaces its own stale link
  int32_t autoconnect = 0;        // admitted links kept by dialling address-book entries; 0: off
  int32_t autoconnectprivate = 0; // non-zero: private addresses heard from peers go into the address book
  int32_t portmap = 0;            // non-zero: map the listening port on the home router
  std::string nick;               // at most 31 characters
  uint8_t client_id[16] = {};
  char client_id_text[33] = {};   // 32 upper-case hex digits
};

struct base_context {
  explicit base_context(clock_source& c);
  virtual ~base_context();
  base_context(const base_context&) = delete;
  base_context& operator=(const base_context&) = delete;

  clock_source& clock;
  C_Log log;
  // Every save of the node's files goes through fs; a test points it at a
  // file system that fails on purpose. Declared before settings, which
  // keeps a pointer to it.
  file_system real_fs;
  file_system* fs = &real_fs;
  // The loaded profile; replaced on every reload, so never keep a pointer
  // into it across ticks. Always present (empty until the profile loads).
  std::unique_ptr<C_Settings> settings;

  std::string program_dir;   // ends with '/'
  std::string ini_path;      // holds the random seed
  std::string profile_base;  // program_dir + "default"; files are this + ".pr0" ...

  profile_values prof;

  // Set once to end the main loop; tested before every tick.
  bool exit_flag = false;
  // A profile reload is due at the next tick.
  bool reload_requested = false;

  // Saves the profile when it changed, through fs; a failure is logged
  // (level 3, the file and the reason) and the old file stays. True when
  // nothing needed saving or the save succeeded.
  bool save_settings();

  // Shorthands for settings read on use.
  int32_t setting_int(const char* name, int32_t def) const { return settings->get_int(name, def); }
  const char* setting_str(const char* name, const char* def) const { return settings->get_string(name, def); }
};
