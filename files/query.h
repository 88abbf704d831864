// The keyword query language and its matcher.
//
// A query splits into at most 11 terms. Outside double quotes, spaces and
// tabs separate terms; a quote switches quoting on or off and is never part
// of a term, and inside quotes blanks belong to the term. A closing quote
// ends the current term even when it is empty, and an empty term ends the
// list, so nothing after an empty quoted pair counts. Letters A-Z are
// lowered; every other byte is kept as it is. A query without terms
// matches everything.
//
// A term is found in a text when it occurs in it, comparing A-Z without
// regard to case (other bytes exactly).
#pragma once
#include <cstddef>
#include <cstdint>

inline constexpr int QUERY_MAX_TERMS = 11;
inline constexpr size_t QUERY_TERM_MAX = 255;  // a query holds at most 255 characters

struct query_term {
  uint32_t len = 0;                     // 1 .. 255
  uint8_t text[QUERY_TERM_MAX + 1] = {};  // lowered, zero-terminated
  // Per character: 0x20 where it is a letter a-z, else 0. OR-ing a text
  // byte with it folds exactly the two cases of that letter onto it.
  uint8_t fold[QUERY_TERM_MAX + 1] = {};
};

struct search_query {
  int count = 0;  // 0 .. QUERY_MAX_TERMS
  query_term terms[QUERY_MAX_TERMS];
};

// Splits text (zero-terminated, nullptr for "") into out's terms.
void query_parse(const char* text, search_query& out);

// Whether t occurs in text[0 .. len), which it never reads past. The first
// and the last character are compared before the rest; on x86 sixteen
// start positions at a time. False for a term of length 0.
[[nodiscard]] bool query_term_in(const query_term& t, const char* text, size_t len);
// query_term_in over a zero-terminated text.
[[nodiscard]] bool query_term_found(const query_term& t, const char* text);

// Whether every term of q is found in a or in b (zero-terminated texts).
[[nodiscard]] bool query_matches(const search_query& q, const char* a, const char* b);
