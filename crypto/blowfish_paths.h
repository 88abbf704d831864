// Internal: the two implementations behind C_Blowfish's data operations.
// The context picks the bextr path by itself when the CPU has BMI1; tests
// use this to run one operation on a chosen path and compare the two.
#pragma once
#include <cstddef>
#include <cstdint>

#include "crypto/blowfish.h"

enum class blowfish_op { encrypt_ecb, decrypt_ecb, encrypt_cbc, decrypt_cbc, encrypt_cumulative, decrypt_cumulative };
enum class blowfish_path { portable, bextr };

bool blowfish_bextr_available();

// Same contract as the matching C_Blowfish member. REQUIRES: the bextr path
// only when blowfish_bextr_available().
void blowfish_apply(C_Blowfish& bf, blowfish_op op, blowfish_path path, uint8_t* data, size_t len);
// Out of place: reads `in`, writes `out` (equal to `in` or not overlapping it).
void blowfish_apply(C_Blowfish& bf, blowfish_op op, blowfish_path path, const uint8_t* in, uint8_t* out,
                    size_t len);
