// The web console's profile keys: webport (0 = off), webbind (the address
// to listen on, 127.0.0.1 unless the profile names another), webtoken
// (32 hexadecimal digits every request must carry), webuploadpath and
// webuploadmax (files from the browser).
#pragma once
#include <cstdint>
#include <string>

struct node;

inline constexpr const char* CONSOLE_DEFAULT_BIND = "127.0.0.1";
inline constexpr size_t CONSOLE_TOKEN_DIGITS = 32;

inline constexpr int32_t CONSOLE_UPLOAD_MAX_MIB = 1024;

struct console_config {
  uint16_t port = 0;
  std::string bind = CONSOLE_DEFAULT_BIND;
  std::string token;
  // webuploadpath: where files from the browser go ("" = no uploads); it
  // must be one of databasepath's folders, so what arrives is shared.
  std::string upload_dir;
  uint64_t upload_max = uint64_t(CONSOLE_UPLOAD_MAX_MIB) << 20;  // webuploadmax, in MiB
};

// Whether text is a usable token: exactly 32 hexadecimal digits.
bool console_token_valid(const std::string& text);

// Reads the keys on the main thread. A missing or malformed webtoken is
// replaced by a fresh one from the node's generator and the profile is
// saved (it is owner-only). False when the console stays off: webport 0
// (silently), or a bad webport or webbind, or no generator output (a
// level-3 line each). The token is never logged.
bool console_config_load(node& n, console_config& out);

// The upload keys alone (console_config_load reads them too): a
// webuploadpath that is not a folder of databasepath is refused with a
// level-3 line saying why, and uploads stay off.
void console_upload_config(node& n, console_config& out);
