#include "files/query.h"

#include <bit>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

bool is_upper(uint8_t c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(uint8_t c) { return c >= 'a' && c <= 'z'; }
bool is_blank(uint8_t c) { return c == ' ' || c == '\t'; }

// Collects the characters of one term; folding is done once here so the
// matcher never lowers anything.
class term_builder {
 public:
  explicit term_builder(search_query& q) : q_(q) {}
  void add(uint8_t c) {
    if (len_ < QUERY_TERM_MAX) buf_[len_++] = is_upper(c) ? uint8_t(c + ('a' - 'A')) : c;
  }
  bool empty() const { return len_ == 0; }
  // Ends the current term. False when no more terms count: the list is full.
  bool finish() {
    query_term& t = q_.terms[q_.count++];
    t.len = len_;
    for (uint32_t i = 0; i < len_; i++) {
      t.text[i] = buf_[i];
      t.fold[i] = is_lower(buf_[i]) ? 0x20 : 0;
    }
    t.text[len_] = 0;
    t.fold[len_] = 0;
    len_ = 0;
    return q_.count < QUERY_MAX_TERMS;
  }

 private:
  search_query& q_;
  uint8_t buf_[QUERY_TERM_MAX];
  uint32_t len_ = 0;
};

}  // namespace

void query_parse(const char* text, search_query& out) {
  out.count = 0;
  if (!text) return;
  term_builder term(out);
  bool quoted = false;
  for (const uint8_t* p = reinterpret_cast<const uint8_t*>(text); *p; ++p) {
    const uint8_t c = *p;
    if (c == '"') {
      quoted = !quoted;
      if (quoted) continue;
      // A closing quote ends the term, and an empty one ends the list.
      if (term.empty() || !term.finish()) return;
    } else if (!quoted && is_blank(c)) {
      if (!term.empty() && !term.finish()) return;
    } else {
      term.add(c);
    }
  }
  if (!term.empty()) (void)term.finish();
}

namespace {

// Whether the term's inner characters (all but the first and the last,
// which the caller compared) match at q. REQUIRES: q + t.len within the text.
inline bool inner_equal(const query_term& t, const uint8_t* q) {
  for (uint32_t k = 1; k + 1 < t.len; k++)
    if ((q[k] | t.fold[k]) != t.text[k]) return false;
  return true;
}

inline bool match_at(const query_term& t, const uint8_t* q) {
  return (q[0] | t.fold[0]) == t.text[0] && (q[t.len - 1] | t.fold[t.len - 1]) == t.text[t.len - 1] &&
         inner_equal(t, q);
}

#if defined(__SSE2__)
// Tests the 16 start positions from q: the first and the last character of
// the term are compared at all of them at once, and only positions where
// both agree get the full comparison. REQUIRES: q + 15 + t.len within the text.
inline bool block_match(const query_term& t, const uint8_t* q, __m128i f0, __m128i c0, __m128i fl, __m128i cl) {
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + t.len - 1));
  const __m128i hit =
      _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, f0), c0), _mm_cmpeq_epi8(_mm_or_si128(b, fl), cl));
  for (unsigned m = unsigned(_mm_movemask_epi8(hit)); m; m &= m - 1)
    if (inner_equal(t, q + std::countr_zero(m))) return true;
  return false;
}
#endif

}  // namespace

bool query_term_in(const query_term& t, const char* text, size_t len) {
  const size_t n = t.len;
  if (n == 0 || n > len) return false;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
  const size_t last = len - n;  // the last position where the term fits
  size_t i = 0;
#if defined(__SSE2__)
  // Every load stays inside the text: a block covers positions i .. i + 15
  // and reads up to byte i + 15 + n - 1 <= last + n - 1 = len - 1.
  if (last >= 15) {
    const __m128i f0 = _mm_set1_epi8(char(t.fold[0])), c0 = _mm_set1_epi8(char(t.text[0]));
    const __m128i fl = _mm_set1_epi8(char(t.fold[n - 1])), cl = _mm_set1_epi8(char(t.text[n - 1]));
    for (; i + 15 <= last; i += 16)
      if (block_match(t, p + i, f0, c0, fl, cl)) return true;
    // The rest as one block ending at the last position; it overlaps
    // positions already tested, which only repeats their answer.
    return i <= last && block_match(t, p + last - 15, f0, c0, fl, cl);
  }
#endif
  for (; i <= last; i++)
    if (match_at(t, p + i)) return true;
  return false;
}

bool query_term_found(const query_term& t, const char* text) { return query_term_in(t, text, std::strlen(text)); }

bool query_matches(const search_query& q, const char* a, const char* b) {
  for (int i = 0; i < q.count; i++)
    if (!query_term_found(q.terms[i], a) && !query_term_found(q.terms[i], b)) return false;
  return true;
}
