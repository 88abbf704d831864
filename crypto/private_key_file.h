// The private key file (".pr4"): a "KESTA_PRIVATE_KEY <version> <bits>"
// header line and a hex stream of the chain start value and the
// Blowfish-CBC encrypted check text and key fields, keyed with the SHA-1
// of the password.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/rsa.h"

// The fixed plaintext at the head of the encrypted part; a wrong password
// shows as a mismatch here before any key field is read.
inline constexpr uint8_t PK_CHECK_TEXT[8] = {'K', 'E', 'S', 'T', 'A', 'P', 'K', '1'};
// Bytes of the encrypted part: the check text and the seven number fields.
inline constexpr size_t PK_ENCRYPTED_LEN = 8 + 512 * 3 + 512 + 512 + 256;

// The reasons read_private_key logs.
inline constexpr const char* PK_ERR_NOT_FOUND = "No private key found in file";
inline constexpr const char* PK_ERR_VERSION = "Private key found but version incorrect";
inline constexpr const char* PK_ERR_SIZE = "Private key found but size incorrect";
inline constexpr const char* PK_ERR_PASSWORD = "Invalid password for private key";
inline constexpr const char* PK_ERR_CORRUPT = "Private key corrupt";
inline constexpr const char* PK_ERR_OPEN = "Error loading private key";

// Decodes the file's text with the password. Returns PK_READ_OK, or
// PK_READ_ERROR / PK_READ_WRONG_PASSWORD with *reason set to one of the
// texts above; out is all zero after any failure.
[[nodiscard]] int decode_private_key(std::string_view text, const char* password, rsa_private_key& out,
                                     const char** reason);

// The file's text for key under password, written as version 10 with the
// given chain start value; hex in lines of 32 bytes. REQUIRES: key.bits in
// 1024..4096.
std::string encode_private_key(const rsa_private_key& key, const char* password, const uint8_t iv[8]);
