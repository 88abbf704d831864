// The private-profile store: one 16-byte value under a key of a section of
// an INI file, as 32 upper-case hex digits followed by two hex digits of a
// checksum byte (the sum of the 16 bytes modulo 256).
#pragma once
#include <cstdint>
#include <string>

class file_system;

// Reads section/key of the INI file at path into out. False when the file,
// section or key is missing, or the value is not 34 hex digits with a
// matching checksum; out is then left untouched.
[[nodiscard]] bool ini_read_struct16(const std::string& path, const std::string& section,
                                     const std::string& key, uint8_t out[16]);

// Writes section/key, keeping every other section, key and line of the file
// as it was (the section is appended when missing, the file created when
// absent). Written to a temporary file and renamed over the old one.
[[nodiscard]] bool ini_write_struct16(const std::string& path, const std::string& section,
                                      const std::string& key, const uint8_t in[16]);
// The same, writing through fs; a failed write leaves the old file whole.
[[nodiscard]] bool ini_write_struct16(file_system& fs, const std::string& path, const std::string& section,
                                      const std::string& key, const uint8_t in[16]);
