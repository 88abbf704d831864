/*
 * Keys come from the file at path as far as it holds valid ones; worker threads make the rest, and
 * the whole set is then encoded and written back. Encoding and decoding walk the fields of a key
 * in the same order, so put_fields, get_fields and kKeyBytes must change together. Each worker
 * writes only its own slots of keys, which has its full length before the first thread starts. A
 * failed write of the file does not fail the call, because the keys in memory are complete.
 */
#include "sim/key_cache.h"

#include <cstdio>
#include <cstring>
#include <random>
#include <thread>

#include "common/bytes.h"
#include "crypto/keygen.h"

namespace {

constexpr char kMagic[8] = {'K', 'S', 'I', 'M', 'K', 'E', 'Y', '1'};
// 2820 bytes; must equal what put_fields appends for one key, or decode_key_file refuses the files
// encode_key_file writes.
constexpr size_t kKeyBytes = 4 + 512 * 3 + 256 * 2 * 2 + 256;

void put_fields(std::string& out, const rsa_private_key& k) {
  uint8_t b[4];
  put_le32(b, k.bits);
  out.append(reinterpret_cast<const char*>(b), 4);
  auto add = [&out](const uint8_t* p, size_t n) { out.append(reinterpret_cast<const char*>(p), n); };
  add(k.modulus, sizeof k.modulus);
  add(k.public_exponent, sizeof k.public_exponent);
  add(k.exponent, sizeof k.exponent);
  for (int i = 0; i < 2; i++) add(k.prime[i], sizeof k.prime[i]);
  for (int i = 0; i < 2; i++) add(k.prime_exponent[i], sizeof k.prime_exponent[i]);
  add(k.coefficient, sizeof k.coefficient);
}

// Reads kKeyBytes bytes without a bounds check; decode_key_file has compared the file's length
// with its key count before calling.
void get_fields(const uint8_t* p, rsa_private_key& k) {
  k.bits = get_le32(p);
  p += 4;
  auto take = [&p](uint8_t* d, size_t n) {
    std::memcpy(d, p, n);
    p += n;
  };
  take(k.modulus, sizeof k.modulus);
  take(k.public_exponent, sizeof k.public_exponent);
  take(k.exponent, sizeof k.exponent);
  for (int i = 0; i < 2; i++) take(k.prime[i], sizeof k.prime[i]);
  for (int i = 0; i < 2; i++) take(k.prime_exponent[i], sizeof k.prime_exponent[i]);
  take(k.coefficient, sizeof k.coefficient);
}

bool make_key(unsigned bits, size_t index, rsa_private_key& out) {
  // Seeds for 512 bits are 4054545 for index 0 and 4159274 for index 1. Other constants would give
  // keys that differ from those already in files. The generator is local, so workers share no
  // state.
  std::mt19937_64 gen(uint64_t(bits) * 7919u + uint64_t(index) * 104729u + 17u);
  keygen_random_source src = [&gen](uint8_t* o, size_t len) {
    for (size_t i = 0; i < len; i++) o[i] = uint8_t(gen());
    return true;
  };
  return rsa_generate_key(out, bits, 65537, src);
}

}  // namespace

std::string encode_key_file(unsigned bits, const std::vector<rsa_private_key>& keys) {
  std::string out(kMagic, sizeof kMagic);
  uint8_t b[4];
  put_le32(b, bits);
  out.append(reinterpret_cast<const char*>(b), 4);
  put_le32(b, uint32_t(keys.size()));
  out.append(reinterpret_cast<const char*>(b), 4);
  for (const auto& k : keys) put_fields(out, k);
  return out;
}

bool decode_key_file(const std::string& bytes, unsigned bits, std::vector<rsa_private_key>& keys) {
  keys.clear();
  if (bytes.size() < 16 || std::memcmp(bytes.data(), kMagic, 8) != 0) return false;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes.data());
  if (get_le32(p + 8) != bits) return false;
  const size_t count = get_le32(p + 12);
  // An exact match, so trailing bytes are refused too: 3 keys need 16 + 3 * 2820 = 8476 bytes. It
  // also bounds count by the real file length before the resize.
  if (bytes.size() != 16 + count * kKeyBytes) return false;
  keys.resize(count);
  for (size_t i = 0; i < count; i++) {
    get_fields(p + 16 + i * kKeyBytes, keys[i]);
    // Leaves keys partly filled; load_or_make_keys clears them on false.
    if (keys[i].bits != bits) return false;
  }
  return true;
}

bool load_or_make_keys(const std::string& path, unsigned bits, size_t count, int threads,
                       std::vector<rsa_private_key>& keys) {
  std::string bytes;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
    std::fclose(f);
  }
  if (!decode_key_file(bytes, bits, keys)) keys.clear();
  if (keys.size() >= count) {
    keys.resize(count);
    return true;
  }
  const size_t have = keys.size();
  keys.resize(count);
  // char rather than bool: vector<bool> packs its elements into shared words, so workers setting
  // neighbours would race.
  std::vector<char> ok(count, 1);
  std::vector<std::thread> pool;
  const int t = threads < 1 ? 1 : threads;
  for (int w = 0; w < t; w++)
    pool.emplace_back([&, w] {
      // Workers stride through the missing keys: with have 2, count 10 and 3 threads they make 2,
      // 5, 8, then 3, 6, 9, then 4, 7.
      for (size_t i = have + size_t(w); i < count; i += size_t(t)) ok[i] = make_key(bits, i, keys[i]) ? 1 : 0;
    });
  for (auto& th : pool) th.join();
  for (size_t i = have; i < count; i++)
    if (!ok[i]) return false;
  const std::string out = encode_key_file(bits, keys);
  const std::string tmp = path + ".tmp";
  if (FILE* f = std::fopen(tmp.c_str(), "wb")) {
    const bool written = std::fwrite(out.data(), 1, out.size(), f) == out.size();
    if (std::fclose(f) == 0 && written) (void)std::rename(tmp.c_str(), path.c_str());
    else (void)std::remove(tmp.c_str());
  }
  return true;
}
