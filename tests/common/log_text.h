// The message part of a log line a test captured through C_Log::sink: the
// text after the "(n)Level   :<time> " stamp (the whole line when it has
// none). Header-only so the tests of every layer can use it.
#pragma once
#include <string>

inline std::string log_message_of(const std::string& line) {
  const size_t p = line.find("> ");
  return p == std::string::npos ? line : line.substr(p + 2);
}
