/*
 * Keeps the entries in one growing array, in the order they were first set, and finds them by a
 * linear scan. load fills the array through set_string, the getters read it through find, and save
 * writes it back as text. set_string raises the dirty flag and a load or successful save clears
 * it, so destroying an unchanged store writes nothing.
 */
#include "common/settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/file.h"

namespace {

// Smallest multiple of 16 above len, so the terminator has room: 15 gives 16, and 16 gives 32.
size_t value_buffer_size(size_t len) { return (len + 16) & ~size_t(15); }

bool names_equal(const char a[SETTINGS_NAME_MAX], const char* b) { return std::strncmp(a, b, SETTINGS_NAME_MAX) == 0; }

}  // namespace

C_Settings::C_Settings(std::string path, file_system* fs) : path_(std::move(path)), fs_(fs ? fs : &real_fs_) {}

C_Settings::~C_Settings() { save(); }

std::unique_ptr<C_Settings> C_Settings::load(const std::string& path, file_system* fs) {
  auto s = std::make_unique<C_Settings>(path, fs);
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return s;
  char line[4096];
  while (std::fgets(line, sizeof line, f)) {
    size_t len = std::strlen(line);
    while (len > 0 && (line[len - 1] == '\r' || line[len - 1] == '\n')) line[--len] = 0;
    if (line[0] == '[') continue;
    char* eq = std::strchr(line, '=');
    if (!eq) continue;
    *eq = 0;
    // Splitting at the first '=' leaves later ones in the value. A repeated name overwrites the
    // value but keeps its first place.
    s->set_string(line, eq + 1);
  }
  std::fclose(f);
  // set_string marked the store dirty for each line, but what was just read needs no saving.
  s->dirty_ = false;
  return s;
}

int C_Settings::find(const char* name) const {
  for (int i = 0; i < count_; i++)
    if (names_equal(entries_[i].name, name)) return i;
  return -1;
}

const char* C_Settings::get_string(const char* name, const char* def) const {
  int i = find(name);
  return i < 0 ? def : entries_[i].value.get();
}

int32_t C_Settings::get_int(const char* name, int32_t def) const {
  const char* v = get_string(name, "");
  if (!v || !*v) return def;
  // atoi semantics: leading blanks, an optional sign, then digits.
  const char* p = v;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') p++;
  bool neg = false;
  if (*p == '+' || *p == '-') neg = (*p++ == '-');
  int64_t n = 0;
  while (*p >= '0' && *p <= '9') {
    n = n * 10 + (*p++ - '0');
    // The cap is one above INT32_MAX so that -2147483648 survives; a positive 2147483648 is
    // brought down to 2147483647 below.
    if (n > 0x80000000LL) n = 0x80000000LL;  // saturate instead of overflowing
  }
  if (neg) n = -n;
  if (n > INT32_MAX) n = INT32_MAX;
  return int32_t(n);
}

const char* C_Settings::set_string(const char* name, const char* value) {
  dirty_ = true;
  size_t len = std::strlen(value);
  int i = find(name);
  if (i >= 0) {
    entry& e = entries_[i];
    // An equal length does not fit either, since the terminator needs a byte. A value that fits
    // reuses the buffer, so text returned earlier changes in place.
    if (len >= e.buf_size) {
      e.buf_size = value_buffer_size(len);
      e.value = std::make_unique<char[]>(e.buf_size);
    }
    std::memcpy(e.value.get(), value, len + 1);
    return e.value.get();
  }
  if (count_ == capacity_ || !entries_) {
    // Capacity goes 0, 8, 20, 38; the added 8 gets an empty table started.
    int cap = count_ * 3 / 2 + 8;
    auto grown = std::make_unique<entry[]>(size_t(cap));
    for (int k = 0; k < count_; k++) {
      std::memcpy(grown[k].name, entries_[k].name, SETTINGS_NAME_MAX);
      grown[k].value = std::move(entries_[k].value);
      grown[k].buf_size = entries_[k].buf_size;
    }
    entries_ = std::move(grown);
    capacity_ = cap;
  }
  entry& e = entries_[count_];
  std::memset(e.name, 0, SETTINGS_NAME_MAX);
  // A name of 16 characters or more fills the field with no zero after it, so readers must bound
  // the length as name_at does.
  std::memcpy(e.name, name, strnlen(name, SETTINGS_NAME_MAX));
  e.buf_size = value_buffer_size(len);
  e.value = std::make_unique<char[]>(e.buf_size);
  std::memcpy(e.value.get(), value, len + 1);
  count_++;
  return e.value.get();
}

std::string C_Settings::name_at(int i) const { return std::string(entries_[i].name, strnlen(entries_[i].name, SETTINGS_NAME_MAX)); }

const char* C_Settings::value_at(int i) const { return entries_[i].value.get(); }

bool C_Settings::save() {
  if (!dirty_) return true;
  std::string text = "[profile]\n";
  for (int i = 0; i < count_; i++) {
    text += name_at(i);
    text += '=';
    text += entries_[i].value.get();
    text += '\n';
  }
  // Temporary file and rename: a crash or a full disk never leaves a
  // truncated profile. The profile may hold the key password: owner only.
  last_error_ = write_file_atomically(*fs_, path_, text.data(), text.size(), 0600);
  if (last_error_ != 0) return false;
  dirty_ = false;
  return true;
}
