/*
 * Turns text holding public key blocks into entries and writes single entries back as text.
 * Parsing walks the text line by line; a line with a known marker, with or without a pending
 * prefix, starts a block whose numbers are then read from the same stream as hex. Numbers sit
 * right-aligned in 512-byte fields on both sides. The writer emits only version 20, while the
 * reader takes 10 to 20 and both marker spellings.
 */
#include "crypto/public_key_file.h"

#include <cstring>

#include "common/bytes.h"
#include "common/hex.h"
#include "crypto/key_text.h"

namespace {

constexpr std::string_view kMarker = "KESTA_PUBLIC_KEY ";
constexpr std::string_view kOldMarker = "ZUL_PUBLIC_KEY ";
constexpr std::string_view kPending = "KESTA_PENDING ";
constexpr std::string_view kOldPending = "ZUL_PENDING ";

// Strips an optional pending prefix; true when a key marker follows.
bool header_line(std::string_view& line, bool& pending) {
  pending = false;
  if (line.starts_with(kPending)) {
    line.remove_prefix(kPending.size());
    pending = true;
  } else if (line.starts_with(kOldPending)) {
    line.remove_prefix(kOldPending.size());
    pending = true;
  }
  return line.starts_with(kMarker) || line.starts_with(kOldMarker);
}

bool is_trailing_space(char c) { return c == '\n' || c == '\r' || c == '\t' || c == ' '; }

// Takes the rest of the line after the bits field, inner spaces included. At most 15 bytes are
// copied over 16 zeroed ones, so the name stays terminated; with no such field it is empty.
void copy_name(std::string_view line, size_t bits_pos, char name[16]) {
  std::memset(name, 0, 16);
  size_t p = key_text_after_blank(line, bits_pos);
  if (p == std::string_view::npos) return;
  std::string_view n = line.substr(p);
  while (!n.empty() && is_trailing_space(n.back())) n.remove_suffix(1);
  if (n.size() > 15) n = n.substr(0, 15);
  std::memcpy(name, n.data(), n.size());
}

// Reads one block whose header line has been found; false when damaged.
bool read_block(key_text_stream& in, std::string_view line, public_key_entry& e) {
  size_t p = key_text_after_blank(line, 0);
  int version = p == std::string_view::npos ? 0 : key_text_decimal(line.substr(p));
  // A missing version field counts as 0 and fails here, so p is a real position below.
  if (version < 10 || version > 20) return false;
  size_t q = key_text_after_blank(line, p);
  int bits = q == std::string_view::npos ? 0 : key_text_decimal(line.substr(q));
  if (bits < 1024 || bits > 4096) return false;
  copy_name(line, q, e.name);

  e.key = rsa_public_key{};
  e.key.bits = uint32_t(bits);
  size_t n = (size_t(bits) + 7) / 8;
  if (!in.read_hex_bytes(e.key.modulus + 512 - n, n)) return false;
  size_t m = n;
  // Only version 20 stores the exponent's length; the others store it as wide as the modulus.
  if (version == 20) {
    uint8_t len[2];
    if (!in.read_hex_bytes(len, 2)) return false;
    m = get_be16(len);
    if (m < 1 || m > n) return false;
  }
  if (!in.read_hex_bytes(e.key.exponent + 512 - m, m)) return false;
  key_hash(e.key, e.key_hash);
  return true;
}


}  // namespace

int parse_public_keys(std::string_view text, std::vector<public_key_block>& out,
                      std::vector<public_key_damage>* damaged) {
  key_text_stream in(text);
  std::string_view line;
  int result = PK_PARSE_END;
  size_t headers = 0;
  size_t line_breaks = 0;  // line feeds before counted_to
  size_t counted_to = 0;
  while (true) {
    // Taken before next_line moves the cursor, so a damage report gives the header's own line.
    const size_t line_start = in.position();
    if (!in.next_line(line)) break;
    // Lines are counted lazily: the hex stream moves the cursor past many.
    for (; counted_to < line_start; counted_to++)
      if (text[counted_to] == '\n') line_breaks++;
    public_key_block b;
    if (!header_line(line, b.pending)) continue;
    headers++;
    const size_t after_header = in.position();
    if (read_block(in, line, b.entry)) {
      out.push_back(b);
      continue;
    }
    result = PK_PARSE_DAMAGED;
    if (damaged) damaged->push_back({headers, line_breaks + 1});
    // Going back to just after the header lets a header swallowed by the failed hex read still be
    // found.
    in.seek(after_header);
  }
  return result;
}

// Holds when encoding loses nothing: for 1024 bits the first 384 bytes of both fields must be
// zero. A zero exponent would be written with length 0, which read_block rejects.
bool public_key_is_writable(const rsa_public_key& key) {
  if (key.bits < 1024 || key.bits > 4096) return false;
  size_t n = (size_t(key.bits) + 7) / 8;
  return all_zero(key.modulus, 512 - n) && all_zero(key.exponent, 512 - n) &&
         !all_zero(key.exponent + 512 - n, n);
}

void encode_public_key_block(const public_key_entry& entry, bool pending, std::string& out) {
  const rsa_public_key& k = entry.key;
  out += pending ? "KESTA_PENDING KESTA_PUBLIC_KEY 20 " : "KESTA_PUBLIC_KEY 20 ";
  out += std::to_string(k.bits);
  out += ' ';
  size_t name_len = strnlen(entry.name, sizeof entry.name);
  if (name_len == 0) {
    out += "unknown";
  } else {
    // A line break in a name would split the header and hide every later key.
    for (size_t i = 0; i < name_len; i++) {
      unsigned char c = static_cast<unsigned char>(entry.name[i]);
      out += (c < 0x20 || c == 0x7F) ? '?' : char(c);
    }
  }
  out += '\n';

  size_t n = (size_t(k.bits) + 7) / 8;
  if (n > 512) n = 512;
  // Skips the exponent's leading zeros: 65537 gives j = 509 and m = 3. Starting at 512 - n keeps m
  // within the reader's limit of n.
  size_t j = 512 - n;
  while (j < 512 && k.exponent[j] == 0) j++;
  size_t m = 512 - j;
  uint8_t len[2];
  put_be16(len, uint16_t(m));
  int count = 0;
  hex_encode_lines(k.modulus + 512 - n, n, out, 30, count);
  hex_encode_lines(len, 2, out, 30, count);
  hex_encode_lines(k.exponent + j, m, out, 30, count);
  out += "\nKESTA_PUBLIC_KEY_END\n\n";
}
