/*
 * Turns numbers and strings into the text the tool shows, keeping no state between calls. The byte
 * formatter is the base of the rate formatter, and both progress reports combine these two with
 * the duration formatter and peer_seconds_left. An unknown total or rate travels as 0 in the
 * progress state, becomes -1 seconds left, and is finally shown as "--:--".
 */
#include "tools/kestapeer/peer_format.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "common/printf_check.h"

namespace {

std::string printf_string(const char* fmt, ...) KESTA_PRINTF(1, 2);
std::string printf_string(const char* fmt, ...) {
  // Longer results are cut to 255 characters, so only numbers and short fixed words should be
  // formatted here; strings of free length are appended by the callers.
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian), so the
// tool needs no time-zone state of the C library.
void civil_from_days(int64_t z, int& y, int& m, int& d) {
  // Moves day 0 to 1 March of year 0, so that a leap day falls at the end of a counted year. For z
  // = 0 this gives era 4, yoe 369, doy 306 and mp 10, which is 1970-01-01.
  z += 719468;
  // Division truncates toward zero, so negative days are shifted first to round down and keep doe
  // within 0..146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = int(doy - (153 * mp + 2) / 5 + 1);
  m = int(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the March-based year, so they belong to the next civil year.
  y = int(yoe + era * 400 + (m <= 2 ? 1 : 0));
}

// Length of the valid UTF-8 sequence at p (1..4), or 0 when the bytes do
// not form one (overlong forms, surrogates and values past U+10FFFF too).
size_t utf8_sequence(const unsigned char* p, size_t left) {
  // Reads p[0] unconditionally: left must be at least 1.
  unsigned char c = p[0];
  size_t n;
  uint32_t v;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    v = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    v = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is refused before its missing bytes are read.
  if (left < n) return 0;
  for (size_t i = 1; i < n; i++) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    v = (v << 6) | (p[i] & 0x3F);
  }
  // The lead byte alone does not exclude these: E0 80 80 decodes to 0, and F4 90 80 80 to
  // 0x110000.
  if ((n == 3 && v < 0x800) || (n == 4 && v < 0x10000) || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

std::string peer_format_bytes(uint64_t bytes) {
  if (bytes < 1024) return printf_string("%" PRIu64 " B", bytes);
  static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double v = double(bytes) / 1024.0;
  int u = 0;
  // Stops at the last unit, index 5; the largest 64-bit count prints as "16.0 EiB".
  while (v >= 1024.0 && u < 5) {
    v /= 1024.0;
    u++;
  }
  // Truncate to one decimal so 1023.96 KiB never shows as "1024.0 KiB".
  double shown = double(int64_t(v * 10.0)) / 10.0;
  return printf_string("%.1f %s", shown, units[u]);
}

std::string peer_format_rate(double bytes_per_second) {
  // Written as a negation so that NaN also becomes 0 before the conversion to an integer.
  if (!(bytes_per_second > 0)) bytes_per_second = 0;
  return peer_format_bytes(uint64_t(bytes_per_second)) + "/s";
}

std::string peer_format_duration(int64_t seconds) {
  if (seconds < 0) return "--:--";
  // 3723 seconds give 1, 2 and 3, shown as "1:02:03".
  int64_t h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
  if (h > 0) return printf_string("%" PRId64 ":%02d:%02d", h, int(m), int(s));
  return printf_string("%d:%02d", int(m), int(s));
}

std::string peer_format_utc(uint32_t seconds) {
  int y, mo, d;
  civil_from_days(int64_t(seconds / 86400), y, mo, d);
  uint32_t rest = seconds % 86400;
  return printf_string("%04d-%02d-%02d %02u:%02u:%02u", y, mo, d, rest / 3600, rest / 60 % 60, rest % 60);
}

std::string peer_json_string(const std::string& text) {
  std::string out = "\"";
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t len = text.size();
  for (size_t i = 0; i < len;) {
    unsigned char c = p[i];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
      i++;
    } else if (c < 0x20 || c == 0x7F) {
      switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += printf_string("\\u%04x", c); break;
      }
      i++;
    } else if (c < 0x80) {
      out += char(c);
      i++;
    } else {
      size_t n = utf8_sequence(p + i, len - i);
      if (n == 0) {
        out += printf_string("\\u%04x", c);  // Latin-1
        i++;
      } else {
        out.append(text, i, n);
        i += n;
      }
    }
  }
  out += '"';
  return out;
}

std::string peer_render_table(const std::vector<std::vector<std::string>>& rows, const std::vector<bool>& right) {
  std::vector<size_t> width;
  for (const auto& r : rows)
    for (size_t i = 0; i < r.size(); i++) {
      // Rows may differ in length; the longest one sets the number of columns.
      if (width.size() <= i) width.resize(i + 1, 0);
      width[i] = std::max(width[i], r[i].size());
    }
  std::string out;
  for (const auto& r : rows) {
    std::string line;
    for (size_t i = 0; i < r.size(); i++) {
      // Judged per row, so a short row ends without padding even where longer rows go on.
      bool last = i + 1 == r.size();
      // Columns beyond the end of right are aligned left.
      bool align_right = i < right.size() && right[i];
      size_t pad = width[i] - r[i].size();
      if (align_right) line.append(pad, ' ');
      line += r[i];
      if (!align_right && !last) line.append(pad, ' ');
      if (!last) line += "  ";
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line;
    out += '\n';
  }
  return out;
}

int64_t peer_seconds_left(const peer_progress_state& s) {
  // A complete transfer has 0 seconds left whatever its rate; an unknown total gives -1.
  if (s.total == 0 || s.done >= s.total) return s.total != 0 ? 0 : -1;
  if (!(s.rate > 0)) return -1;
  // Rounds to the nearest second: 1572864 bytes at 122880 per second are 12.8, reported as 13.
  return int64_t(double(s.total - s.done) / s.rate + 0.5);
}

namespace {

int percent_of(const peer_progress_state& s) {
  if (s.total == 0) return 0;
  uint64_t done = std::min(s.done, s.total);
  // Rounds down, so 100 appears only when every byte is present: 999 of 1000 is 99.
  return int(done * 100 / s.total);
}

}  // namespace

std::string peer_progress_bar(const peer_progress_state& s, int width) {
  if (width < 1) width = 1;
  std::string bar = "[";
  // Clamping done to total keeps filled at most width; otherwise the unsigned count of dots below
  // would wrap. Half done at width 10 gives 5.
  int filled = s.total ? int(std::min(s.done, s.total) * uint64_t(width) / s.total) : 0;
  bar.append(size_t(filled), '#');
  bar.append(size_t(width - filled), '.');
  bar += "]  ";
  bar += peer_format_bytes(s.done);
  bar += s.total ? " / " + peer_format_bytes(s.total) : std::string(" / ?");
  bar += printf_string("  %3d%%  ", percent_of(s));
  bar += peer_format_rate(s.rate);
  bar += "  " + peer_format_duration(peer_seconds_left(s)) + " left";
  return bar;
}

std::string peer_progress_line(const peer_progress_state& s) {
  std::string line = printf_string("progress: %" PRIu64 " of ", s.done);
  line += s.total ? printf_string("%" PRIu64, s.total) : std::string("?");
  line += printf_string(" bytes (%d%%), ", percent_of(s));
  line += peer_format_rate(s.rate);
  line += ", " + peer_format_duration(peer_seconds_left(s)) + " left";
  return line;
}

std::string peer_base_name(const std::string& path, const char* separators) {
  size_t p = path.find_last_of(separators);
  // A path ending in a separator yields an empty name, which callers have to expect.
  return p == std::string::npos ? path : path.substr(p + 1);
}
