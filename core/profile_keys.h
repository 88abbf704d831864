// The table of profile keys the node knows: each key's kind and valid
// range, and what an odd value does. The node logs the problems it finds
// at every profile load; `kestakey check` reports the same ones.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

class C_Settings;

enum profile_key_kind : int {
  KEY_INT,   // a decimal number in [min, max]
  KEY_FLAG,  // 0 off, anything else on
  KEY_BITS,  // a bit mask of the bits in max
  KEY_TEXT,  // text of at most max characters (0: any length)
  KEY_ANY,   // carried in the profile, never read: any text
};

struct profile_key {
  const char* name;  // an exact key, or a prefix ending in '_' followed by a number ("ac_")
  profile_key_kind kind;
  int64_t min;
  int64_t max;
  // What a value gives, said after the value itself in a problem line
  // ("no listener"); nullptr when the kind's own words say enough.
  std::string (*effect)(const C_Settings& s, int32_t used);
};

// Every key; a new key is one more line in profile_keys.cpp.
const std::vector<profile_key>& profile_key_table();

// The table entry for a key name, or nullptr for an unknown key.
const profile_key* find_profile_key(const std::string& name);

// The known key nearest to an unknown name when it looks like a typo of
// it (a few letters off), else "".
std::string nearest_profile_key(const std::string& name);

struct profile_problem {
  std::string key;
  std::string text;      // one line, starting with "key=value" or the key
  bool unknown = false;  // the key is not in the table
};

// The problems of the store's values, in profile order: a number that is
// not one or lies outside its range (with what is used instead), a text cut
// to its length, an unknown key (with the nearest known key).
std::vector<profile_problem> profile_problems(const C_Settings& s);
