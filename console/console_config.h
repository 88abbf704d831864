// The web console's profile keys: webport (0 = off), webbind (the address
// to listen on, 127.0.0.1 unless the profile names another) and webtoken
// (32 hexadecimal digits every request must carry).
#pragma once
#include <cstdint>
#include <string>

struct node;

inline constexpr const char* CONSOLE_DEFAULT_BIND = "127.0.0.1";
inline constexpr size_t CONSOLE_TOKEN_DIGITS = 32;

struct console_config {
  uint16_t port = 0;
  std::string bind = CONSOLE_DEFAULT_BIND;
  std::string token;
};

// Whether text is a usable token: exactly 32 hexadecimal digits.
bool console_token_valid(const std::string& text);

// Reads the keys on the main thread. A missing or malformed webtoken is
// replaced by a fresh one from the node's generator and the profile is
// saved (it is owner-only). False when the console stays off: webport 0
// (silently), or a bad webport or webbind, or no generator output (a
// level-3 line each). The token is never logged.
bool console_config_load(node& n, console_config& out);
