// Where the private key's password comes from, in this order: a systemd
// credential ($CREDENTIALS_DIRECTORY/keypass), the owner-only file named by
// keypassfile, then keypass when storepass is set. The first two keep the
// password out of the profile.
#pragma once
#include <string>

class C_Settings;

inline constexpr const char* KEYPASS_CREDENTIAL = "keypass";

struct key_password {
  bool given = false;   // false: no source names a password (the key load then asks)
  std::string text;     // wipe after use
  std::string source;   // "credential /run/.../keypass", "keypassfile /x", "keypass"
  std::string problem;  // a source that was named but refused, as one line; "" when none
  ~key_password();
};

// Reads the password source the profile and the environment name.
// keypassfile is taken relative to program_dir unless absolute; a file
// that the group or others may read is refused.
void find_key_password(const C_Settings& s, const std::string& program_dir, key_password& out);

// The first line of a password file (without its line end) into out.
// 0 or errno.
int read_password_file(const std::string& path, std::string& out);
