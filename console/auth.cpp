/*
 * Checks the console token a request brings against the configured one and reports which carrier
 * matched. request_auth tries the carriers in a fixed order and stops at the first match, so a
 * wrong header still lets a correct cookie through. same_secret does every comparison, and
 * auth_cookie writes the cookie that cookie_value later reads back.
 */
#include "console/auth.h"

#include <cstddef>

namespace {

bool same_secret(const std::string& a, const std::string& b) {
  // An absent header, cookie or query token arrives as an empty string, so an empty token must
  // match nothing; otherwise an unset token would admit every request.
  if (a.empty() || a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

}  // namespace

std::string cookie_value(const std::string& header, const std::string& name) {
  size_t pos = 0;
  while (pos <= header.size()) {
    size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    std::string part = trimmed(header.substr(pos, end - pos));
    size_t eq = part.find('=');
    // Splits at the first '=', so a value may contain more of them: "a=b=c" gives "b=c" for a.
    if (eq != std::string::npos && part.compare(0, eq, name) == 0 && eq == name.size()) return part.substr(eq + 1);
    pos = end + 1;
  }
  return "";
}

auth_via request_auth(const std::string& token, const std::string& authorization, const std::string& cookie,
                      const std::string& query_token) {
  static const std::string bearer = "Bearer ";
  if (authorization.size() > bearer.size() && authorization.compare(0, bearer.size(), bearer) == 0 &&
      same_secret(token, trimmed(authorization.substr(bearer.size()))))
    return auth_via::header;
  if (same_secret(token, cookie_value(cookie, CONSOLE_COOKIE))) return auth_via::cookie;
  if (same_secret(token, query_token)) return auth_via::query;
  return auth_via::none;
}

std::string auth_cookie(const std::string& token) {
  return std::string(CONSOLE_COOKIE) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict";
}
