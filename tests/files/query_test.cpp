#include "files/query.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

std::vector<std::string> terms_of(const char* query) {
  search_query q;
  query_parse(query, q);
  std::vector<std::string> out;
  for (int i = 0; i < q.count; i++) {
    const query_term& t = q.terms[i];
    out.emplace_back(reinterpret_cast<const char*>(t.text), t.len);
  }
  return out;
}

struct split_case {
  const char* query;
  std::vector<std::string> terms;
};

const split_case kSplit[] = {
    {"", {}},
    {" \t  ", {}},
    {"foo bar", {"foo", "bar"}},
    {"  Foo\t\tBAR  ", {"foo", "bar"}},
    {"\"a b\" c", {"a b", "c"}},
    {"\"A\tB\"", {"a\tb"}},
    // An empty quoted pair ends the list, wherever it stands.
    {"\"\" foo", {}},
    {"foo \"\" bar", {"foo"}},
    // An opening quote does not split; the closing one ends the term.
    {"fo\"o b\"ar", {"foo b", "ar"}},
    {"\"foo\"\"bar\"", {"foo", "bar"}},
    {"\"foo\"bar", {"foo", "bar"}},
    {"\"open to the end", {"open to the end"}},
    // Only A-Z fold; other bytes are kept as they are.
    {"\xC3\x84Z [@]", {"\xC3\x84z", "[@]"}},
    {"a b c d e f g h i j k l", {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"}},
    {"a b c d e f g h i j \"k l\" m", {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k l"}},
};

TEST(QuerySplit, Table) {
  for (const auto& c : kSplit) EXPECT_EQ(terms_of(c.query), c.terms) << "query: " << c.query;
}

TEST(QuerySplit, NullIsEmpty) { EXPECT_TRUE(terms_of(nullptr).empty()); }

struct find_case {
  const char* term;  // already in the form query_parse gives (one term)
  const char* text;
  bool found;
};

const find_case kFind[] = {
    {"q", "Quiz.doc", true},
    {"q", "abc", false},
    {"quiz", "QUIZ", true},
    {"quiz", "qui", false},  // text shorter than the term
    {"iz.d", "Quiz.doc", true},
    {"doc", "Quiz.doc", true},  // at the very end
    {"c", "Quiz.doc", true},
    {"aab", "aaab", true},  // a partial match must not skip the real one
    {"abab", "abaabab", true},
    {"xyz", "", false},
    {"x", "", false},
    {"\"a b\"", "xa by", true},
    {"\"a b\"", "a  b", false},
    // Folding is for letters only: '[' is not '{', '@' is not '`'.
    {"[", "{", false},
    {"{", "[", false},
    {"@", "`", false},
    {"ab[", "AB[", true},
    {"\xC3\xA4", "\xC3\x84", false},
    {"\xC3\x84", "x\xC3\x84y", true},
};

TEST(QueryFind, Table) {
  for (const auto& c : kFind) {
    search_query q;
    query_parse(c.term, q);
    ASSERT_EQ(q.count, 1) << c.term;
    // An exact-size heap copy lets the sanitizer catch a read past the text.
    std::vector<char> text(c.text, c.text + std::char_traits<char>::length(c.text) + 1);
    EXPECT_EQ(query_term_found(q.terms[0], text.data()), c.found) << c.term << " in " << c.text;
  }
}

// Terms never read past the end of a text, however close the match gets.
TEST(QueryFind, StopsAtTheEndOfEveryPrefix) {
  const std::string full = "abcdefghij";
  search_query q;
  query_parse("abcdefghij", q);
  for (size_t n = 0; n <= full.size(); n++) {
    std::vector<char> text(full.begin(), full.begin() + long(n));
    text.push_back(0);
    EXPECT_EQ(query_term_found(q.terms[0], text.data()), n == full.size()) << n;
  }
}

// The plain definition: the term equals the text at some position, with
// only A-Z folded.
bool reference_found(const std::string& term, const std::string& text) {
  auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; };
  for (size_t i = 0; i + term.size() <= text.size(); i++) {
    size_t k = 0;
    while (k < term.size() && fold(text[i + k]) == term[k]) k++;
    if (k == term.size()) return true;
  }
  return false;
}

// The block search must agree with the plain one for every text length
// around its block size and every position of a match, and never read past
// the text: the texts sit in exact-size heap blocks without a terminator.
TEST(QueryFind, AgreesWithAPlainSearchAtEveryLengthAndPosition) {
  // Few symbols, so that partial matches are common; the pairs @/`, [/{
  // and ]/} differ by 0x20 as the cases of a letter do.
  const char alphabet[] = "aAbB@`[{]} 0";
  std::mt19937 gen(12345);
  auto pick = [&] { return alphabet[gen() % (sizeof alphabet - 1)]; };
  int found = 0, trials = 0;
  for (size_t len = 0; len <= 70; len++) {
    for (int trial = 0; trial < 60; trial++) {
      std::string text;
      for (size_t i = 0; i < len; i++) text += pick();
      std::string raw;
      const size_t tlen = 1 + gen() % 20;
      if (len > 0 && trial % 2 == 0) {
        // Plant a match (in any case) at a random position, the end included.
        const size_t n = std::min(tlen, len);
        const size_t at = trial % 6 == 0 ? len - n : gen() % (len - n + 1);
        raw = text.substr(at, n);
      } else {
        for (size_t i = 0; i < tlen; i++) raw += pick();
      }
      if (raw.find_first_not_of(" ") == std::string::npos || raw.find('"') != std::string::npos) continue;
      search_query q;
      query_parse(("\"" + raw + "\"").c_str(), q);
      ASSERT_EQ(q.count, 1) << raw;
      const std::string term(reinterpret_cast<const char*>(q.terms[0].text), q.terms[0].len);
      auto buf = std::make_unique<char[]>(len ? len : 1);
      std::copy(text.begin(), text.end(), buf.get());
      const bool want = reference_found(term, text);
      ASSERT_EQ(query_term_in(q.terms[0], buf.get(), len), want) << "term '" << raw << "' text '" << text << "'";
      found += want;
      trials++;
    }
  }
  EXPECT_GT(found, trials / 4);  // the table is not all misses
}

struct match_case {
  const char* query;
  const char* name;
  const char* dir;
  bool match;
};

const match_case kMatch[] = {
    {"foo bar", "bar.txt", "foo", true},
    {"foo bar", "bar.txt", "", false},
    {"foo bar", "foobar.txt", "", true},
    {"\"foo bar\"", "bar.txt", "foo", false},  // a term never spans the two texts
    {"", "anything", "", true},
    {"\"\" nope", "anything", "", true},
    {"a b c d e f g h i j k nope", "abcdefghijk", "", true},
    {"a b c d e f g h i j nope", "abcdefghijk", "", false},
    {"rock/live", "x.mp3", "rock/live", true},
};

TEST(QueryMatch, Table) {
  for (const auto& c : kMatch) {
    search_query q;
    query_parse(c.query, q);
    EXPECT_EQ(query_matches(q, c.name, c.dir), c.match) << c.query << " / " << c.dir << " / " << c.name;
  }
}

}  // namespace
