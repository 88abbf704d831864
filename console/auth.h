// Who may use the console: requests carry the token as a Bearer header (a
// Prometheus scrape, a script), as the HttpOnly cookie the page sets, or
// once as ?token= on the page, which then sets that cookie.
#pragma once
#include <string>

inline constexpr const char* CONSOLE_COOKIE = "kesta_token";

enum class auth_via { none, header, cookie, query };

// How a request proves it knows token: the Authorization header, then the
// Cookie header, then the query's token value (each may be empty). Every
// comparison takes the same time whatever the guess, so the token cannot
// be found byte by byte.
auth_via request_auth(const std::string& token, const std::string& authorization, const std::string& cookie,
                      const std::string& query_token);

// The Set-Cookie value that keeps the token in the browser.
std::string auth_cookie(const std::string& token);

// The value of one cookie of a Cookie header, or "" when absent.
std::string cookie_value(const std::string& header, const std::string& name);
