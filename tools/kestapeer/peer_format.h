// Text the peer tool prints: sizes, times, rates, JSON strings, aligned
// tables and the progress line of a transfer. Pure functions, so what an
// operator reads can be checked without a network.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// "0 B", "512 B", "1.5 KiB", "3.0 MiB", "1.2 GiB" (one decimal from KiB on).
std::string peer_format_bytes(uint64_t bytes);
// A rate in bytes per second as peer_format_bytes + "/s".
std::string peer_format_rate(double bytes_per_second);
// "0:07", "12:34", "1:02:03"; "--:--" for an unknown duration (negative).
std::string peer_format_duration(int64_t seconds);
// "YYYY-MM-DD HH:MM:SS" in UTC of seconds since 1970 (what the protocol carries).
std::string peer_format_utc(uint32_t seconds);

// What follows the last of the separator characters in path (all of path
// when none is there).
std::string peer_base_name(const std::string& path, const char* separators);

// A JSON string literal, quotes included. Valid UTF-8 passes through;
// any other byte is taken as Latin-1 (what older nodes send), so the
// output is always valid JSON.
std::string peer_json_string(const std::string& text);

// Rows of cells printed in columns separated by two spaces; the last
// column is not padded. right[i] aligns column i to the right.
std::string peer_render_table(const std::vector<std::vector<std::string>>& rows, const std::vector<bool>& right);

// One progress report of a transfer.
struct peer_progress_state {
  uint64_t done = 0;     // bytes present so far
  uint64_t total = 0;    // 0 while the size is unknown
  double rate = 0;       // bytes per second over the recent past
};
// "[#####.....]  1.5 MiB / 3.0 MiB  50%  120.0 KiB/s  0:13 left" for a
// terminal, width characters of bar.
std::string peer_progress_bar(const peer_progress_state& s, int width);
// "progress: 1572864 of 3145728 bytes (50%), 120.0 KiB/s, 0:13 left" for
// logs and pipes.
std::string peer_progress_line(const peer_progress_state& s);
// Seconds left at the given rate, -1 when it cannot be told.
int64_t peer_seconds_left(const peer_progress_state& s);
