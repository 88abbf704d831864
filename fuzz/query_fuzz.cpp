// The query language and matcher: the input is a query, a zero byte and a
// text. Every term the parser makes is found in a text that is the term
// itself, and the matcher agrees with a plain case-folding search.
#include <cstring>
#include <string>

#include "files/query.h"
#include "fuzz/fuzz_util.h"

namespace {

char fold(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool plain_find(const query_term& t, const std::string& text) {
  if (t.len == 0 || t.len > text.size()) return false;
  for (size_t i = 0; i + t.len <= text.size(); i++) {
    size_t k = 0;
    while (k < t.len && fold(text[i + k]) == char(t.text[k])) k++;
    if (k == t.len) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  const size_t zero = in.find('\0');
  const std::string query = in.substr(0, zero == std::string::npos ? in.size() : zero);
  const std::string text = zero == std::string::npos ? std::string() : in.substr(zero + 1);
  static search_query q;
  query_parse(query.c_str(), q);
  FUZZ_CHECK(q.count >= 0 && q.count <= QUERY_MAX_TERMS);
  for (int i = 0; i < q.count; i++) {
    const query_term& t = q.terms[i];
    FUZZ_CHECK(t.len >= 1 && t.len <= QUERY_TERM_MAX && t.text[t.len] == 0);
    FUZZ_CHECK(query_term_in(t, reinterpret_cast<const char*>(t.text), t.len));
    // The text is taken whole, zero bytes and all, so the term search is
    // checked on a length-bounded buffer.
    FUZZ_CHECK(query_term_in(t, text.data(), text.size()) == plain_find(t, text));
  }
  const std::string a(text.c_str());
  bool all = true;
  for (int i = 0; i < q.count; i++) all = all && plain_find(q.terms[i], a);
  FUZZ_CHECK(query_matches(q, a.c_str(), "") == all);
  return 0;
}
