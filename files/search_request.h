// The search request (MSG_SEARCH, 0x40, a broadcast): a keyword query, or a
// browse path beginning with '/'.
//
// Wire layout: a u16 little-endian value (read, never used), then the
// query text and its terminating zero. At most 255 characters are
// accepted: a terminator that is not among the first min(length - 2, 256)
// text bytes makes the query empty.
#pragma once
#include <cstddef>
#include <cstdint>

#include "msg/header.h"

inline constexpr size_t SEARCHREQUEST_QUERY_MAX = 255;  // characters of a query
inline constexpr size_t SEARCHREQUEST_FIXED = 2;

struct searchrequest {
  uint16_t flags = 0;                          // the leading u16, kept for tests and logs
  char query[SEARCHREQUEST_QUERY_MAX + 1] = {};  // zero-terminated; "" when none was accepted
};

// Decodes a payload. False (query left empty) when it is shorter than 2
// bytes or its query is unterminated or longer than 255 characters. Never
// reads outside data[0 .. len).
[[nodiscard]] bool searchrequest_decode(const uint8_t* data, size_t len, searchrequest& out);

// A new payload holding flags and query (cut to 255 characters) with its
// terminator; an empty handle when memory runs out.
payload_ref searchrequest_make(uint16_t flags, const char* query);
