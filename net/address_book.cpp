/*
 * Keeps a bounded list of peer addresses in memory and converts it to and from a line-based text
 * form. Pings add or refresh entries through an acceptance check, while node entries only fill in
 * client ids on entries whose nick already matches. Encoding and decoding mirror each other field
 * by field, so a change to one side needs the same change on the other. Changes made here raise
 * the dirty flag, which a decode or a successful save clears.
 */
#include "net/address_book.h"

#include <algorithm>
#include <cstring>

#include "common/hex.h"
#include "common/log.h"
#include "net/address_policy.h"
#include "net/net_context.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/file_system.h"
#include "platform/os_error.h"

namespace {

// Indexed by the result value, so the order must match book_result. The words are also the file
// format: renaming one makes older lines with it count as damaged.
const char* const RESULT_NAMES[] = {"new", "linked", "refused", "unreachable", "self"};

// 0xA9FE is 169.254, the top two bytes in host order.
bool is_link_local(uint32_t ip) { return (ipv4_to_host(ip) >> 16) == 0xA9FE; }

// Strict a.b.c.d with each part 0..255 and no leading signs; network order.
bool parse_quad(const std::string& s, uint32_t& out) {
  uint32_t host = 0;
  int parts = 0;
  size_t i = 0;
  while (parts < 4) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    uint32_t v = 0;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && digits < 4) v = v * 10 + uint32_t(s[i++] - '0'), digits++;
    // The digit loop stops after a fourth digit, so v cannot overflow and a part such as 0001
    // fails here, while 001 passes as 1.
    if (digits > 3 || v > 255) return false;
    host = host << 8 | v;
    if (++parts < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      i++;
    }
  }
  if (i != s.size()) return false;
  out = ipv4_to_net(host);
  return true;
}

bool parse_u32(const std::string& s, uint32_t& out) {
  // Ten digits are enough for 4294967295 and cannot overflow the 64-bit sum; 4294967296 gets this
  // far and fails the range check below.
  if (s.empty() || s.size() > 10) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  if (v > UINT32_MAX) return false;
  out = uint32_t(v);
  return true;
}

// A lone "-" is valid and leaves out untouched with present false. On failure out may be partly
// written, so the caller must discard it.
bool parse_hex(const std::string& s, uint8_t* out, size_t len, bool& present) {
  present = false;
  if (s == "-") return true;
  if (s.size() != len * 2) return false;
  for (size_t i = 0; i < len; i++) {
    int hi = hex_digit_value(s[2 * i]), lo = hex_digit_value(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = uint8_t(hi << 4 | lo);
  }
  present = true;
  return true;
}

bool plain_nick_byte(unsigned char c) { return c > ' ' && c <= '~' && c != '%'; }

void put_nick(std::string& out, const char* nick) {
  if (!*nick) {
    out += '-';
    return;
  }
  // A bare "-" stands for an empty nick in the file, so a nick that really is "-" has to be
  // escaped to survive a reload.
  if (nick[0] == '-' && nick[1] == 0) {
    out += "%2D";
    return;
  }
  static constexpr char digits[] = "0123456789ABCDEF";
  for (const char* p = nick; *p; p++) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (plain_nick_byte(c)) {
      out += char(c);
    } else {
      // A space (0x20) becomes %20. Escaping it keeps the nick one field, since fields are split
      // at spaces.
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
}

bool parse_nick(const std::string& s, char (&nick)[32]) {
  std::memset(nick, 0, sizeof nick);
  if (s == "-") return true;
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size()) return false;
      int hi = hex_digit_value(s[i + 1]), lo = hex_digit_value(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      c = static_cast<unsigned char>(hi << 4 | lo);
      i += 2;
      // An escaped zero would end the stored string early, so %00 is damage.
      if (c == 0) return false;
    } else if (!plain_nick_byte(c)) {
      return false;
    }
    // The limit counts decoded bytes, so 31 escaped bytes (93 characters) still fit. The last byte
    // stays zero from the memset.
    if (n >= sizeof nick - 1) return false;
    nick[n++] = char(c);
  }
  return n > 0;
}

// Splits at single spaces; false unless exactly `count` non-empty fields.
bool split_fields(const std::string& line, std::string* out, size_t count) {
  size_t start = 0;
  for (size_t k = 0; k < count; k++) {
    size_t end = line.find(' ', start);
    if (end == std::string::npos) end = line.size();
    // Catches a leading space and two spaces in a row.
    if (end == start) return false;
    out[k] = line.substr(start, end - start);
    if (end == line.size()) return k + 1 == count;
    start = end + 1;
  }
  // Reached when a space follows the last wanted field, so a trailing space or a ninth field fails
  // the line.
  return false;
}

bool decode_line(const std::string& line, book_entry& e) {
  std::string f[8];
  if (!split_fields(line, f, 8)) return false;
  const size_t colon = f[0].rfind(':');
  if (colon == std::string::npos) return false;
  uint32_t port = 0;
  if (!parse_quad(f[0].substr(0, colon), e.ip) || !parse_u32(f[0].substr(colon + 1), port) || port == 0 ||
      port > 65535)
    return false;
  e.port = uint16_t(port);
  // An address the book never takes counts as damage, also when written by hand.
  const uint32_t h = ipv4_to_host(e.ip);
  if ((h >> 24) == 0 || (h >> 28) >= 14 || is_loopback(e.ip)) return false;
  uint32_t failures = 0;
  if (!parse_u32(f[1], e.heard) || !parse_u32(f[2], e.linked) || !parse_u32(f[3], failures) || failures > 30)
    return false;
  e.failures = uint8_t(failures);
  bool known = false;
  for (uint8_t r = 0; r < sizeof RESULT_NAMES / sizeof RESULT_NAMES[0]; r++)
    if (f[4] == RESULT_NAMES[r]) e.result = r, known = true;
  if (!known) return false;
  if (!parse_hex(f[5], e.client_id, 16, e.has_client_id) || !parse_hex(f[6], e.key, 20, e.has_key)) return false;
  return parse_nick(f[7], e.nick);
}

}  // namespace

bool address_book_acceptable(net_context& ctx, uint32_t ip, uint16_t port, bool allow_private) {
  const uint32_t h = ipv4_to_host(ip);
  if (port == 0 || (h >> 24) == 0 || (h >> 28) >= 14 || is_loopback(ip)) return false;
  if (!allow_private && (is_private(ip) || is_link_local(ip))) return false;
  // The mapped external port can differ from the listening port, so this pair is compared
  // separately from the check below.
  if (ctx.portmap.mapped && ip == ctx.portmap.mapping.external_ip && port == ctx.portmap.mapping.external_port)
    return false;
  // Another port on one of our own addresses may belong to a different node, so only the listening
  // port needs the interface query.
  if (ctx.listen_port != 0 && port == ctx.listen_port) {
    if (ip == ctx.external_address) return false;
    std::vector<net_interface> list;
    if (ctx.seams.list_interfaces && ctx.seams.list_interfaces(list) == 0)
      for (const auto& i : list)
        if (i.address == ip) return false;
  }
  return true;
}

book_entry* address_book_find(address_book& b, uint32_t ip, uint16_t port) {
  for (auto& e : b.entries)
    if (e.ip == ip && e.port == port) return &e;
  return nullptr;
}

// The reference points into the vector, so it must not be held across a later put or decode, which
// may move or remove entries.
book_entry& address_book_put(address_book& b, uint32_t ip, uint16_t port, uint32_t now) {
  b.dirty = true;
  if (book_entry* e = address_book_find(b, ip, port)) {
    e->heard = now;
    return *e;
  }
  if (b.entries.size() >= ADDRESS_BOOK_MAX) {
    // The oldest unheard goes first; the wrap-safe age keeps that right
    // across a clock step.
    auto oldest = std::max_element(b.entries.begin(), b.entries.end(), [now](const book_entry& x, const book_entry& y) {
      return now - x.heard < now - y.heard;
    });
    b.entries.erase(oldest);
  }
  book_entry e;
  e.ip = ip;
  e.port = port;
  e.heard = now;
  b.entries.push_back(e);
  return b.entries.back();
}

void address_book_heard_ping(net_context& ctx, uint32_t ip, uint16_t port, const std::string& nick) {
  // A known entry passed the checks when it came; only a new one costs the
  // interface list.
  if (!address_book_find(ctx.book, ip, port) &&
      !address_book_acceptable(ctx, ip, port, ctx.prof.autoconnectprivate != 0))
    return;
  // From here a known entry is refreshed too: its heard time and nick are replaced, and an empty
  // nick clears the old one.
  book_entry& e = address_book_put(ctx.book, ip, port, ctx.clock.now_seconds());
  const size_t n = std::min(nick.size(), sizeof e.nick - 1);
  // A nick with a zero byte keeps what comes before it.
  std::memset(e.nick, 0, sizeof e.nick);
  std::memcpy(e.nick, nick.data(), n);
}

void address_book_heard_node(net_context& ctx, const std::string& nick, const uint8_t client_id[16]) {
  // An empty nick would match every entry that has none and give them all the same client id.
  if (nick.empty()) return;
  const uint32_t now = ctx.clock.now_seconds();
  for (auto& e : ctx.book.entries) {
    if (nick != e.nick) continue;
    std::memcpy(e.client_id, client_id, 16);
    e.has_client_id = true;
    e.heard = now;
    ctx.book.dirty = true;
  }
}

std::string address_book_encode(const address_book& b) {
  std::string out = "# kestasrv address book: address:port heard linked failures result clientid key nick\n";
  out.reserve(out.size() + b.entries.size() * 120);
  // Room for the longer field, the 20-byte key as 40 digits, plus the terminator.
  char hex[41];
  for (const auto& e : b.entries) {
    out += format_dotted_address(e.ip);
    out += ':';
    out += std::to_string(e.port);
    out += ' ';
    out += std::to_string(e.heard);
    out += ' ';
    out += std::to_string(e.linked);
    out += ' ';
    out += std::to_string(e.failures);
    out += ' ';
    // An out-of-range result is written as "new" rather than read past the table.
    out += RESULT_NAMES[e.result < 5 ? e.result : 0];
    out += ' ';
    if (e.has_client_id) {
      hex_encode(e.client_id, 16, hex);
      out += hex;
    } else {
      out += '-';
    }
    out += ' ';
    if (e.has_key) {
      hex_encode(e.key, 20, hex);
      out += hex;
    } else {
      out += '-';
    }
    out += ' ';
    put_nick(out, e.nick);
    out += '\n';
  }
  return out;
}

void address_book_decode(const std::string& text, address_book& b, C_Log& log, const std::string& where) {
  b.entries.clear();
  b.dirty = false;
  size_t start = 0;
  int line_no = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    line_no++;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    // A fresh entry for each line, so a half-parsed one leaves nothing behind and the runtime dial
    // fields start at their defaults.
    book_entry e;
    if (!decode_line(line, e)) {
      log.write(LOG_ERROR, "%s line %d is damaged; skipped", where.c_str(), line_no);
      continue;
    }
    // Tested before the size limit, so a repeated address in a full book is passed over without
    // ending the load.
    if (address_book_find(b, e.ip, e.port)) continue;
    if (b.entries.size() >= ADDRESS_BOOK_MAX) {
      log.write(LOG_ERROR, "%s holds more than %zu entries; the rest are skipped", where.c_str(), ADDRESS_BOOK_MAX);
      break;
    }
    b.entries.push_back(e);
  }
}

void address_book_load(net_context& ctx, const std::string& path) {
  std::string text;
  if (read_whole_file(path, text) != 0) {
    ctx.book.entries.clear();
    return;
  }
  address_book_decode(text, ctx.book, ctx.log, path);
}

int address_book_save(net_context& ctx, const std::string& path) {
  const std::string text = address_book_encode(ctx.book);
  const int err = write_file_atomically(*ctx.fs, path, text.data(), text.size(), 0600);
  if (err != 0) {
    ctx.log.write(LOG_ERROR, "cannot save %s: %s", path.c_str(), os_error_text(err).c_str());
    return err;
  }
  // Cleared only after the write succeeded; a failed save leaves the book marked as changed.
  ctx.book.dirty = false;
  return 0;
}
