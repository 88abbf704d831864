/*
 * Keeps two fixed texts XORed with a keystream at compile time and restores one only for the
 * length of a callback. The constructor and with_text call the same keystream function, and the
 * second XOR undoes the first, so the two must stay in step. The public functions pair each text
 * with its buffer size.
 */
#include "core/texts.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "common/wipe.h"

namespace {

// A byte-wise keystream from a small linear congruential generator; the
// point is only that the texts do not stand in the binary as plain strings.
constexpr uint8_t keystream(size_t i) {
  // The value depends on the index alone, so a byte can be restored without its neighbours.
  uint32_t x = 0x4B455354u ^ uint32_t(i * 2654435761u);
  x = x * 1103515245u + 12345u;
  return uint8_t(x >> 16);
}

template <size_t N>
struct scrambled {
  std::array<uint8_t, N> bytes{};
  // N is deduced from the literal and counts its terminating zero, which is scrambled like the
  // other characters.
  constexpr explicit scrambled(const char (&text)[N]) {
    for (size_t i = 0; i < N; i++) bytes[i] = uint8_t(uint8_t(text[i]) ^ keystream(i));
  }
};

constexpr scrambled kNotice("kestasrv - server node of a private mesh. MIT licence, see -L.");

constexpr scrambled kLicence(R"(MIT License

Copyright (c) 2026 The kestasrv developers

Permission is hereby granted, free of charge, to any person obtaining a copy
of this software and associated documentation files (the "Software"), to deal
in the Software without restriction, including without limitation the rights
to use, copy, modify, merge, publish, distribute, sublicense, and/or sell
copies of the Software, and to permit persons to whom the Software is
furnished to do so, subject to the following conditions:

The above copyright notice and this permission notice shall be included in all
copies or substantial portions of the Software.

THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR
IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY,
FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE
AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER
LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM,
OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE
SOFTWARE.)");

// with_text writes N bytes without comparing N to buffer_size, so these asserts keep it in bounds.
// The sizes are repeated in the calls below and must change together.
static_assert(sizeof(kNotice.bytes) <= 77, "the notice buffer holds 77 bytes");
static_assert(sizeof(kLicence.bytes) <= 15422, "the licence buffer holds 15422 bytes");

template <size_t N>
void with_text(const scrambled<N>& s, size_t buffer_size, const std::function<void(const char*)>& use) {
  auto buf = std::make_unique<char[]>(buffer_size);
  for (size_t i = 0; i < N; i++) {
    char c = char(s.bytes[i] ^ keystream(i));
    buf[i] = c == '\r' ? ' ' : c;
  }
  buf[N - 1] = 0;
  // The pointer dies with buf on return, so use must copy whatever it wants to keep.
  use(buf.get());
  secure_wipe(buf.get(), buffer_size);
}

}  // namespace

void with_notice_text(const std::function<void(const char*)>& use) { with_text(kNotice, 77, use); }

void with_licence_text(const std::function<void(const char*)>& use) { with_text(kLicence, 15422, use); }
