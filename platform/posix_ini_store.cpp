#include "platform/ini_store.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/file.h"
#include "platform/file_system.h"

namespace {

// One line of the file: its text without and its ending as found ("\n",
// "\r\n" or "" for a last line without one), so a rewrite is byte-exact.
// A carriage return not followed by a line feed ends nothing: it stays in
// the text, so what is appended after it starts on a line the reader sees.
struct ini_line {
  std::string_view text;
  std::string_view ending;
};

std::vector<ini_line> split_lines(std::string_view data) {
  std::vector<ini_line> out;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t nl = data.find('\n', pos);
    size_t end = nl == std::string_view::npos ? data.size() : nl;
    size_t text_end = end;
    if (nl != std::string_view::npos && text_end > pos && data[text_end - 1] == '\r') text_end--;
    size_t line_end = nl == std::string_view::npos ? data.size() : nl + 1;
    out.push_back({data.substr(pos, text_end - pos), data.substr(text_end, line_end - text_end)});
    pos = line_end;
  }
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Profile names compare without regard to ASCII case, as Windows profiles do.
bool equal_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// "[name]" gives name (trimmed); false for any other line.
bool section_name(std::string_view line, std::string_view& name) {
  std::string_view t = trim(line);
  if (t.empty() || t.front() != '[') return false;
  size_t close = t.find(']');
  if (close == std::string_view::npos) return false;
  name = trim(t.substr(1, close - 1));
  return true;
}

// "key=value" gives key and value (both trimmed); false without '='.
bool key_value(std::string_view line, std::string_view& key, std::string_view& value) {
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  key = trim(line.substr(0, eq));
  value = trim(line.substr(eq + 1));
  return true;
}

struct ini_location {
  bool section_found = false;
  size_t section_line = 0;   // index of the "[section]" line
  size_t last_entry = 0;     // last non-blank line of the section (or its header)
  bool key_found = false;
  size_t key_line = 0;
};

// Finds the first section of that name and the first key of that name in
// it; later duplicates are ignored, as Windows ignores them.
ini_location locate(const std::vector<ini_line>& lines, std::string_view section, std::string_view key) {
  ini_location loc;
  bool inside = false;
  for (size_t i = 0; i < lines.size(); i++) {
    std::string_view name;
    if (section_name(lines[i].text, name)) {
      if (inside) break;
      if (equal_nocase(name, section)) {
        inside = true;
        loc.section_found = true;
        loc.section_line = i;
        loc.last_entry = i;
      }
      continue;
    }
    if (!inside) continue;
    if (!trim(lines[i].text).empty()) loc.last_entry = i;
    std::string_view k, v;
    if (!loc.key_found && key_value(lines[i].text, k, v) && equal_nocase(k, key)) {
      loc.key_found = true;
      loc.key_line = i;
    }
  }
  return loc;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool decode_value(std::string_view v, uint8_t out[16]) {
  if (v.size() != 34) return false;
  uint8_t bytes[17];
  for (int i = 0; i < 17; i++) {
    int hi = hex_digit(v[2 * i]), lo = hex_digit(v[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[i] = uint8_t(hi * 16 + lo);
  }
  unsigned sum = 0;
  for (int i = 0; i < 16; i++) sum += bytes[i];
  if (uint8_t(sum) != bytes[16]) return false;
  for (int i = 0; i < 16; i++) out[i] = bytes[i];
  return true;
}

std::string encode_value(const uint8_t in[16]) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(34);
  unsigned sum = 0;
  for (int i = 0; i < 17; i++) {
    uint8_t b = i < 16 ? in[i] : uint8_t(sum);
    if (i < 16) sum += in[i];
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

}  // namespace

bool ini_read_struct16(const std::string& path, const std::string& section, const std::string& key,
                       uint8_t out[16]) {
  std::string data;
  if (read_whole_file(path, data) != 0) return false;
  std::vector<ini_line> lines = split_lines(data);
  ini_location loc = locate(lines, section, key);
  if (!loc.key_found) return false;
  std::string_view k, v;
  if (!key_value(lines[loc.key_line].text, k, v)) return false;
  return decode_value(v, out);
}

bool ini_write_struct16(const std::string& path, const std::string& section, const std::string& key,
                        const uint8_t in[16]) {
  file_system real;
  return ini_write_struct16(real, path, section, key, in);
}

bool ini_write_struct16(file_system& fs, const std::string& path, const std::string& section,
                        const std::string& key, const uint8_t in[16]) {
  // Write through a symbolic link to its target, so the rename replaces the
  // file and not the link.
  std::string target = path;
  path_stat ps = stat_path(path);
  if (ps.is_symlink) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return false;
    target = real;
    std::free(real);
  }
  std::string data;
  unsigned perm = 0600;
  int e = read_whole_file(target, data);
  if (e == 0) {
    struct stat st;
    if (::stat(target.c_str(), &st) == 0) perm = unsigned(st.st_mode & 07777);
  } else if (file_exists(target)) {
    return false;  // present but unreadable: never replace what we cannot keep
  } else {
    data.clear();
  }

  std::vector<ini_line> lines = split_lines(data);
  // New lines use the file's own line ending.
  std::string_view nl = "\n";
  for (const ini_line& l : lines)
    if (!l.ending.empty()) {
      nl = l.ending;
      break;
    }
  std::string value = encode_value(in);
  ini_location loc = locate(lines, section, key);

  std::string out;
  out.reserve(data.size() + key.size() + section.size() + 48);
  auto emit = [&](const ini_line& l) {
    out.append(l.text);
    out.append(l.ending);
  };
  // A line we put after l needs l to end first.
  auto emit_ended = [&](const ini_line& l) {
    out.append(l.text);
    out.append(l.ending.empty() ? nl : l.ending);
  };
  std::string new_entry = key + "=" + value;
  new_entry.append(nl);

  if (loc.key_found) {
    for (size_t i = 0; i < lines.size(); i++) {
      if (i != loc.key_line) {
        emit(lines[i]);
        continue;
      }
      // Keep the key as written (its case and spacing); replace only the value.
      std::string_view t = lines[i].text;
      size_t eq = t.find('=');
      out.append(t.substr(0, eq + 1));
      out.append(value);
      out.append(lines[i].ending);
    }
  } else if (loc.section_found) {
    for (size_t i = 0; i < lines.size(); i++) {
      if (i == loc.last_entry) {
        emit_ended(lines[i]);
        out.append(new_entry);
      } else {
        emit(lines[i]);
      }
    }
  } else {
    for (size_t i = 0; i < lines.size(); i++) {
      if (i + 1 == lines.size()) emit_ended(lines[i]);
      else emit(lines[i]);
    }
    out.append("[");
    out.append(section);
    out.append("]");
    out.append(nl);
    out.append(new_entry);
  }
  return write_file_atomically(fs, target, out.data(), out.size(), perm) == 0;
}
