/*
 * Formats a message into one fixed stack buffer and hands the finished line to as many as three
 * takers: the stream, the tap and the sink. write only gathers its arguments for vwrite, which
 * does the work. Opening a file and switching to standard error both go through close, so buffered
 * text is flushed first.
 */
#include "common/log.h"

#include <cstring>

#include "platform/clock.h"
#include "platform/file.h"

namespace {

const char* level_name(int level) {
  switch (level) {
    case 1: return "Console ";
    case 2: return "Critical";
    case 3: return "Error   ";
    case 4: return "Warning ";
    case 5: return "Inform. ";
    case 6: return "Debug   ";
    default: return "unknown!";
  }
}

constexpr int kLineBuffer = 2048;  // the line, at most 2047 characters, and its terminator

}  // namespace

std::string log_safe_text(const char* text) {
  std::string s(text ? text : "");
  // The cast keeps bytes from 0x80 up unchanged; as signed chars they would be negative and count
  // as control characters.
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return s;
}

C_Log::C_Log(clock_source& clock) : clock_(clock), stream_(stderr) {}

C_Log::~C_Log() { close(); }

void C_Log::use_stderr() {
  close();
  file_path_.clear();
  stream_ = stderr;
}

void C_Log::write(int level, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vwrite(level, fmt, ap);
  va_end(ap);
}

void C_Log::vwrite(int level, const char* fmt, va_list ap) {
  const bool written = enabled(level);
  const bool tapped = tap && level > 0 && level <= tap_level;
  if (!written && !tapped) return;
  char line[kLineBuffer];
  int n = std::snprintf(line, sizeof line, "(%i)%s:", level, level_name(level));
  local_time_fields t;
  if (clock_.local_time(t)) {
    n += std::snprintf(line + n, sizeof line - size_t(n), "<%02d/%02d/%02d %02d:%02d:%02d:%d> ",
                       t.year % 100, t.month, t.day, t.hour, t.minute, t.second, int(line_number));
    // Only lines that pass the threshold use up a number, so a line that is merely tapped shows
    // the number the next written one will carry.
    if (written) line_number++;
  } else {
    n += std::snprintf(line + n, sizeof line - size_t(n), "<??} ");
  }
  // snprintf returns the length it wanted, not what fitted; without this cap the size left for the
  // message could wrap around.
  if (n > kLineBuffer - 1) n = kLineBuffer - 1;
  // vsnprintf cuts at the buffer's end, so the line never passes 2047 characters.
  int m = std::vsnprintf(line + n, sizeof line - size_t(n), fmt, ap);
  size_t len = size_t(n) + (m < 0 ? 0 : size_t(m));
  if (len > size_t(kLineBuffer - 1)) len = kLineBuffer - 1;
  // The line feed takes the terminator's place, at index 2047 at the furthest, so the text needs
  // an explicit length from here on.
  line[len] = '\n';
  if (tapped) tap(level, std::string(line, len));
  if (!written) return;
  if (stream_) {
    // One write per line so that lines from two threads never interleave.
    std::fwrite(line, 1, len + 1, stream_);
    if (flush_each_line)
      std::fflush(stream_);
    else
      unflushed_ = true;
  }
  if (sink) sink(level, std::string(line, len));
}

bool C_Log::open_file(const std::string& path) {
  close();
  file_path_.clear();
  if (path.empty()) return true;
  if (path.size() > LOG_PATH_MAX) return false;
  // Kept even when the open fails, so a later reopen tries the same file again.
  file_path_ = path;
  stream_ = open_text_stream(path, "a", 0600);
  return stream_ != nullptr;
}

bool C_Log::reopen() {
  if (file_path_.empty()) return true;
  // open_file clears file_path_ before it tests its argument, so passing the member itself would
  // arrive as an empty path and only close the log.
  std::string path = file_path_;
  return open_file(path);
}

void C_Log::close() {
  if (stream_) {
    std::fflush(stream_);
    if (stream_ != stderr && stream_ != stdout) std::fclose(stream_);
  }
  stream_ = nullptr;
  unflushed_ = false;
}

void C_Log::flush() {
  if (stream_) std::fflush(stream_);
  unflushed_ = false;
}

void C_Log::flush_if_written() {
  if (unflushed_) flush();
}
