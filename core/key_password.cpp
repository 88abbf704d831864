/*
 * Finds the key password by trying three sources in order: a credential file, the file named by
 * keypassfile, then the keypass setting. The first that yields one sets the text, the given flag
 * and a source description. A source that fails leaves a problem message and the search goes on.
 */
#include "core/key_password.h"

#include <cstdio>

#include "common/settings.h"
#include "common/wipe.h"
#include "platform/file.h"
#include "platform/file_stamp.h"
#include "platform/home_dir.h"
#include "platform/os_error.h"
#include "platform/paths.h"

key_password::~key_password() { secure_wipe(text.data(), text.size()); }

// Returns 0 or the read error, in which case out is left alone.
int read_password_file(const std::string& path, std::string& out) {
  std::string whole;
  int e = read_whole_file(path, whole);
  if (e) return e;
  // Only the first line counts, without its line ending: "abc\r\nxyz" gives "abc". With no line
  // feed, the whole file is taken.
  out = whole.substr(0, whole.find('\n'));
  if (!out.empty() && out.back() == '\r') out.pop_back();
  // The buffer is a second copy of the password, so it is wiped before its memory is released.
  secure_wipe(whole.data(), whole.size());
  return 0;
}

void find_key_password(const C_Settings& s, const std::string& program_dir, key_password& out) {
  const std::string creds = credentials_dir();
  if (!creds.empty()) {
    const std::string path = creds + KEYPASS_CREDENTIAL;
    if (file_exists(path)) {
      int e = read_password_file(path, out.text);
      if (e == 0) {
        out.given = true;
        out.source = "credential " + path;
        return;
      }
      out.problem = "cannot read the credential " + path + ": " + os_error_text(e);
    }
  }
  std::string file = s.get_string("keypassfile", "");
  if (!file.empty()) {
    // The two parts are joined as they are, so program_dir must end in a separator.
    if (!is_absolute_path(file)) file = program_dir + file;
    const file_stamp st = stamp_of(file);
    if (!st.exists) {
      out.problem = "keypassfile " + file + " does not exist; it is not used";
    } else if (mode_open_to_others(st.mode)) {
      const std::string mode = mode_text(st.mode);
      // A password file others can read protects nothing: refuse it so the
      // operator fixes it instead of trusting it.
      out.problem = "keypassfile " + file + " may be read by others (mode " + mode + "); it is not used: chmod 600 " +
                    file;
    } else if (int e = read_password_file(file, out.text); e != 0) {
      out.problem = "cannot read keypassfile " + file + ": " + os_error_text(e);
    } else {
      out.given = true;
      out.source = "keypassfile " + file;
      return;
    }
  }
  if (s.get_int("storepass", 0) != 0) {
    // The null default tells a missing key from an empty one; an empty keypass counts as given.
    const char* pass = s.get_string("keypass", nullptr);
    if (pass) {
      out.text = pass;
      out.given = true;
      out.source = "keypass";
    }
  }
}
