// The node's log: one line per message, filtered by level, stamped with the
// local time and a running line number, written to standard error or a file.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "common/printf_check.h"

class clock_source;

enum log_level : int {
  LOG_CONSOLE = 1,
  LOG_CRITICAL = 2,
  LOG_ERROR = 3,
  LOG_WARNING = 4,
  LOG_INFORM = 5,
  LOG_DEBUG = 6,
};

// The longest log file path open_file takes.
inline constexpr size_t LOG_PATH_MAX = 2047;

// A copy of text received from a peer with its control characters shown as
// '?', so that one message stays one log line and cannot forge others.
std::string log_safe_text(const char* text);

class C_Log {
 public:
  explicit C_Log(clock_source& clock);
  ~C_Log();
  C_Log(const C_Log&) = delete;
  C_Log& operator=(const C_Log&) = delete;

  // Writes one line when 0 < level <= threshold. Lines are at most 2047
  // characters before their line feed.
  void write(int level, const char* fmt, ...) KESTA_PRINTF(3, 4);
  void vwrite(int level, const char* fmt, va_list ap);

  // Closes the current stream, then opens path for appending (a new file is
  // created owner-only: the log holds private messages). An empty path only
  // closes and counts as success; a failed open leaves no stream (errno
  // says why, unless the path is longer than LOG_PATH_MAX).
  bool open_file(const std::string& path);
  // Closes and opens again the file open_file last named, so that a file
  // moved away by log rotation is followed by a new one. False (and no
  // stream) when it cannot be opened; true and nothing done without a file.
  bool reopen();
  // Closes a file stream (never stderr/stdout) and leaves no stream.
  void close();
  void flush();
  // Flushes when a line was written since the last flush: the end of a tick
  // calls it, so the lines reach the file while the server runs.
  void flush_if_written();

  int threshold = 1;
  bool flush_each_line = false;
  uint32_t line_number = 0;

  // Test seam: when set, every finished line (without line feed) goes here
  // as well as to the stream.
  std::function<void(int level, const std::string& line)> sink;
  // Lines at tap_level or lower also go to tap, even above the threshold
  // (the web console keeps the latest ones); tap_level 0 taps nothing.
  int tap_level = 0;
  std::function<void(int level, const std::string& line)> tap;
  // Whether a level passes the threshold (check before formatting costly lines).
  bool enabled(int level) const { return threshold > 0 && level <= threshold; }
  // Switch the stream to standard error (start-up state).
  void use_stderr();

 private:
  clock_source& clock_;
  FILE* stream_ = nullptr;
  std::string file_path_;  // the file open_file opened; "" for standard error
  bool unflushed_ = false;
};
