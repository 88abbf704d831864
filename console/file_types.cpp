/*
 * Works from a file's name alone, with no state kept between calls. The name's lowered extension
 * is looked up in a fixed table for type and viewability, and a name that finds no entry becomes a
 * plain download. The header text for saving or showing the file, and the check of link targets,
 * stand apart from that lookup.
 */
#include "console/file_types.h"

#include <cctype>
#include <cstdio>

namespace {

struct by_extension {
  const char* ext;
  file_type type;
};

// Keys are lower case and without the dot, because the lookup compares them with the lowered
// extension.
constexpr by_extension kTypes[] = {
    {"mp3", {"audio/mpeg", true}},   {"ogg", {"audio/ogg", true}},   {"oga", {"audio/ogg", true}},
    {"opus", {"audio/ogg", true}},   {"flac", {"audio/flac", true}}, {"wav", {"audio/wav", true}},
    {"m4a", {"audio/mp4", true}},    {"aac", {"audio/aac", true}},   {"mp4", {"video/mp4", true}},
    {"m4v", {"video/mp4", true}},    {"webm", {"video/webm", true}}, {"ogv", {"video/ogg", true}},
    {"jpg", {"image/jpeg", true}},   {"jpeg", {"image/jpeg", true}}, {"png", {"image/png", true}},
    {"gif", {"image/gif", true}},    {"webp", {"image/webp", true}}, {"avif", {"image/avif", true}},
    {"bmp", {"image/bmp", true}},    {"txt", {"text/plain; charset=utf-8", false}},
    {"pdf", {"application/pdf", false}}, {"zip", {"application/zip", false}},
};

std::string lower_extension(const std::string& name) {
  const size_t dot = name.find_last_of('.');
  // A leading dot alone starts no extension: ".mp3" is treated like "README".
  if (dot == std::string::npos || dot == 0) return "";
  std::string e = name.substr(dot + 1);
  // The cast matters: tolower is undefined for the negative values a plain char can hold.
  for (char& c : e) c = char(std::tolower(static_cast<unsigned char>(c)));
  return e;
}

}  // namespace

file_type file_type_of(const std::string& name) {
  const std::string e = lower_extension(name);
  for (const by_extension& t : kTypes)
    if (e == t.ext) return t.type;
  return {"application/octet-stream", false};
}

std::string content_disposition(const std::string& name, bool attachment) {
  std::string plain, encoded;
  for (unsigned char c : name) {
    // Works byte by byte, so "é.txt" in UTF-8 gives "__.txt" here and "%C3%A9.txt" in the encoded
    // form. Control characters, CR and LF among them, never reach the header.
    plain += (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '%') ? char(c) : '_';
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == '~') {
      encoded += char(c);
    } else {
      // Room for the percent sign, two hex digits and the terminator.
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      encoded += hex;
    }
  }
  if (plain.empty()) plain = encoded = "file";
  return std::string(attachment ? "attachment" : "inline") + "; filename=\"" + plain + "\"; filename*=UTF-8''" +
         encoded;
}

bool file_link_target(const std::string& text) {
  for (const char* kind : {"fetch/", "share/"}) {
    const std::string k = kind;
    if (text.compare(0, k.size(), k) != 0) continue;
    const std::string id = text.substr(k.size());
    // Nine digits at most keep the number within 32 bits. "share/12" passes; "share/" and
    // "share/12/x" do not.
    return !id.empty() && id.size() <= 9 && id.find_first_not_of("0123456789") == std::string::npos;
  }
  return false;
}
