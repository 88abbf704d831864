// Throughput of the symmetric primitives on 16 KB buffers, the size the
// OpenSSL comparison uses (bench/compare_openssl_symmetric.sh).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "crypto/blowfish.h"
#include "crypto/md5.h"
#include "crypto/sha1.h"
#include "crypto/sha1_blocks.h"

namespace {

// Times Blowfish, MD5 and SHA-1 under Google Benchmark. Inputs come from fixed formulas and are
// built before the timed loops, so runs are repeatable and setup is not counted. The cipher and
// digest benches report bytes per second from iterations times input size, while the key schedule
// benches report time alone and change a key byte after each pass.
constexpr size_t BUF = 16384;

std::vector<uint8_t> make_buffer() {
  std::vector<uint8_t> v(BUF);
  uint32_t x = 0x12345678;
  for (auto& b : v) {
    // A linear congruential step modulo 2^32. The top byte is taken because the low bits of such a
    // generator repeat after short periods.
    x = x * 1103515245 + 12345;
    b = uint8_t(x >> 24);
  }
  return v;
}

C_Blowfish make_cipher() {
  C_Blowfish bf;
  uint8_t key[56];
  // The product wraps modulo 256, so i = 7 gives 260 and stores 4. As 37 is odd, the 56 bytes all
  // differ.
  for (int i = 0; i < 56; i++) key[i] = uint8_t(i * 37 + 1);
  bf.set_key(key, sizeof key);
  return bf;
}

// Op is a template argument, so each mode gets its own instantiation. It receives only the buffer
// and its length, so one iteration's output is the next one's input, and the decrypt benches start
// from bytes that were never encrypted.
template <void (C_Blowfish::*Op)(uint8_t*, size_t)>
void bm_blowfish(benchmark::State& state) {
  C_Blowfish bf = make_cipher();
  std::vector<uint8_t> buf = make_buffer();
  for (auto _ : state) {
    (bf.*Op)(buf.data(), buf.size());
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(BUF));
}

void bm_md5(benchmark::State& state) {
  std::vector<uint8_t> buf = make_buffer();
  uint8_t out[16];
  for (auto _ : state) {
    md5(buf.data(), buf.size(), out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(BUF));
}

// Arg messages of 4123 bytes (a chunk message's digested bytes) hashed
// together, beside md5 on one of them.
void bm_md5_many(benchmark::State& state) {
  constexpr size_t kLen = 4123;
  constexpr int kMax = 6;
  // The arrays below hold kMax entries, so an Arg must stay within 1 to 6.
  const int n = int(state.range(0));
  std::vector<uint8_t> buf(kLen * kMax, 0x5a);
  const uint8_t* data[kMax];
  size_t lens[kMax];
  for (int j = 0; j < kMax; j++) {
    data[j] = buf.data() + kLen * size_t(j);
    lens[j] = kLen;
  }
  uint8_t out[kMax][16];
  for (auto _ : state) {
    md5_many(data, lens, n, out);
    benchmark::DoNotOptimize(out);
  }
  // Counts all n messages: Arg(4) gives 16492 bytes an iteration, which keeps the rates comparable
  // between counts.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kLen) * n);
}

void run_sha1(benchmark::State& state, sha1_block_fn fn) {
  std::vector<uint8_t> buf = make_buffer();
  uint8_t out[20];
  sha1_ctx c;
  for (auto _ : state) {
    sha1_init(c);
    // Set after sha1_init and before the first update, so that fn does the hashing. With padding,
    // 16384 bytes make 257 blocks of 64.
    c.compress = fn;
    sha1_update(c, buf.data(), buf.size());
    sha1_final(c, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(BUF));
}

void bm_sha1(benchmark::State& state) { run_sha1(state, sha1_best_blocks()); }
void bm_sha1_portable(benchmark::State& state) { run_sha1(state, sha1_blocks_portable); }

}  // namespace

BENCHMARK(bm_blowfish<&C_Blowfish::encrypt_cumulative>)->Name("bf_encrypt_cumulative");
BENCHMARK(bm_blowfish<&C_Blowfish::decrypt_cumulative>)->Name("bf_decrypt_cumulative");
BENCHMARK(bm_blowfish<&C_Blowfish::encrypt_cbc>)->Name("bf_encrypt_cbc");
BENCHMARK(bm_blowfish<&C_Blowfish::decrypt_cbc>)->Name("bf_decrypt_cbc");
BENCHMARK(bm_blowfish<&C_Blowfish::encrypt_ecb>)->Name("bf_encrypt_ecb");
BENCHMARK(bm_blowfish<&C_Blowfish::decrypt_ecb>)->Name("bf_decrypt_ecb");
// A link handshake runs ten key schedules; each is 521 dependent encryptions.
void bm_set_key(benchmark::State& state) {
  uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  C_Blowfish bf;
  for (auto _ : state) {
    bf.set_key(key, sizeof key);
    benchmark::DoNotOptimize(bf.P[0]);
    key[0]++;
  }
}
BENCHMARK(bm_set_key)->Name("bf_set_key");

// Independent schedules interleaved: the time of all of them together.
// Counts above BLOWFISH_MAX_SCHEDULES run in groups of that many.
constexpr int SET_KEYS_MAX_ARG = 6;
void bm_set_keys(benchmark::State& state) {
  const int n = int(state.range(0));
  if (n < 1 || n > SET_KEYS_MAX_ARG) {
    state.SkipWithError("schedule count out of range");
    return;
  }
  uint8_t key[SET_KEYS_MAX_ARG][16] = {};
  C_Blowfish bf[SET_KEYS_MAX_ARG];
  C_Blowfish* ctx[SET_KEYS_MAX_ARG];
  const uint8_t* keys[SET_KEYS_MAX_ARG];
  size_t lens[SET_KEYS_MAX_ARG];
  for (int k = 0; k < n; k++) {
    key[k][0] = uint8_t(k);
    ctx[k] = &bf[k];
    keys[k] = key[k];
    lens[k] = sizeof key[k];
  }
  for (auto _ : state) {
    blowfish_set_keys(ctx, keys, lens, n);
    benchmark::DoNotOptimize(bf[0].P[0]);
    // The change reaches the next call through keys[0]. Byte 0 still tells the keys apart.
    key[0][1]++;
  }
}
BENCHMARK(bm_set_keys)->Name("bf_set_keys")->Arg(1)->Arg(2)->Arg(3)->Arg(4)->Arg(SET_KEYS_MAX_ARG);
BENCHMARK(bm_md5)->Name("md5");
BENCHMARK(bm_md5_many)->Name("md5_many_4123")->Arg(1)->Arg(2)->Arg(3)->Arg(4)->Arg(6);
BENCHMARK(bm_sha1)->Name("sha1");
BENCHMARK(bm_sha1_portable)->Name("sha1_portable");

BENCHMARK_MAIN();
