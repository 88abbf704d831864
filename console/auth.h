// Who may use the console. Every API request carries the token as a Bearer
// header; no credential ever stands in a cookie, since cookies ignore ports
// and would reach any other server on the same host. The page itself and
// its script and style sheet need no token. Links the browser opens on its
// own (a file to save, a media source) carry a short-lived signature for
// that one file instead.
#pragma once
#include <cstdint>
#include <string>

// Whether an Authorization header value is "Bearer TOKEN". The comparison
// takes the same time whatever the guess, so the token cannot be found byte
// by byte; an empty token lets nobody in.
bool request_auth(const std::string& token, const std::string& authorization);

// How long a signed file link stays good.
inline constexpr uint32_t FILE_LINK_SECONDS = 3600;

// The signature (40 hexadecimal digits, HMAC-SHA1 keyed with the token) of
// a link to the file named what, good until expires (seconds since 1970).
std::string file_link_signature(const std::string& token, const std::string& what, uint32_t expires);

// Whether sig signs what until expires and expires has not passed at now.
bool file_link_valid(const std::string& token, const std::string& what, uint32_t expires, const std::string& sig,
                     uint32_t now);
