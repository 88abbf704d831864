// Case-blind comparison of ASCII letters, as extensions are matched.
#pragma once

inline char sharedb_ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Whether two zero-terminated texts are equal apart from the case of A-Z.
inline bool sharedb_equal_nocase(const char* a, const char* b) {
  while (*a && sharedb_ascii_lower(*a) == sharedb_ascii_lower(*b)) {
    a++;
    b++;
  }
  return *a == 0 && *b == 0;
}
