// The profile's ordered table of name=value settings, loaded from and saved
// to one text file. Names compare case-sensitively on their first 16
// characters; values are text, integers are read from their decimal form.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "platform/file_system.h"

// A name is kept to its first SETTINGS_NAME_MAX characters, as profiles have
// always stored them (hence names such as forceip_dynip_mo).
inline constexpr size_t SETTINGS_NAME_MAX = 16;

class C_Settings {
 public:
  // Builds the store from the file at path; a file that cannot be opened
  // gives an empty store. Never fails. Saves go through fs (null: the real
  // file system), which must outlive the store.
  static std::unique_ptr<C_Settings> load(const std::string& path, file_system* fs = nullptr);
  // An empty store bound to path (nothing read).
  explicit C_Settings(std::string path, file_system* fs = nullptr);
  // Saves when dirty, then frees everything.
  ~C_Settings();
  C_Settings(const C_Settings&) = delete;
  C_Settings& operator=(const C_Settings&) = delete;

  // Writes the file when dirty, replacing the old one in one step. A failed
  // write leaves the old file whole and the store dirty so the next save
  // point retries. Returns false on a failed write (reason in last_error).
  bool save();
  // errno of the last failed save, 0 after a successful one.
  int last_error() const { return last_error_; }
  // The value of the first entry named name, else def (which may be null).
  // The returned text stays valid until that key is written again.
  const char* get_string(const char* name, const char* def) const;
  // Decimal value of the leading part of the text (spaces, sign, digits);
  // an empty or missing value gives def, a text without digits 0.
  int32_t get_int(const char* name, int32_t def) const;
  // Replaces or appends; always marks the store dirty.
  const char* set_string(const char* name, const char* value);

  bool dirty() const { return dirty_; }
  int count() const { return count_; }
  int capacity() const { return capacity_; }
  const std::string& path() const { return path_; }
  // Entry i's name (up to 16 characters) and value, for iteration in order.
  std::string name_at(int i) const;
  const char* value_at(int i) const;

 private:
  struct entry {
    char name[SETTINGS_NAME_MAX];  // zero-padded; a name of the full width has no terminator
    std::unique_ptr<char[]> value;
    size_t buf_size = 0;     // value length + 16, rounded down to a multiple of 16
  };
  int find(const char* name) const;

  std::unique_ptr<entry[]> entries_;
  bool dirty_ = false;
  int count_ = 0;
  int capacity_ = 0;
  std::string path_;
  file_system real_fs_;
  file_system* fs_;
  int last_error_ = 0;
};
