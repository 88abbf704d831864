#include "crypto/rsa.h"

#include <cstring>

#include "common/wipe.h"
#include "crypto/mod_exp_internal.h"
#include "crypto/rsa_private_cache.h"

namespace {

// Block type 2 overhead: 00 02, at least eight padding bytes, 00.
constexpr int PKCS1_OVERHEAD = 11;

// Wipes a set of bignums on scope exit, so every return path clears them.
template <int N>
struct wipe_guard {
  bignum* items[N];
  ~wipe_guard() {
    for (bignum* b : items) bn_wipe(*b);
  }
};

// Checks that the key's fields fit together well enough for the CRT path:
// odd primes above 1 whose product is the modulus, and a modulus that fits in
// k bytes. A damaged key is refused here rather than failing in the arithmetic.
bool private_key_usable(const bignum& n, const bignum& p, const bignum& q, int k) {
  if (!bn_is_odd(p) || bn_is_one(p) || !bn_is_odd(q) || bn_is_one(q)) return false;
  if (bn_byte_len(n) > size_t(k)) return false;
  bignum pq;
  if (!bn_mul(pq, p, q)) return false;
  return bn_cmp(pq, n) == 0;
}

}  // namespace

rsa_public_key rsa_public_part(const rsa_private_key& key) {
  rsa_public_key pub;
  pub.bits = key.bits;
  std::memcpy(pub.modulus, key.modulus, sizeof pub.modulus);
  std::memcpy(pub.exponent, key.public_exponent, sizeof pub.exponent);
  return pub;
}

int rsa_public_encrypt(uint8_t* out, int* out_len, const uint8_t* in, int in_len,
                       const rsa_public_key& key, random_state& rs) {
  if (key.bits > RSA_MAX_BITS) return RSA_ERR_DATA;
  const int k = int((key.bits + 7) / 8);
  if (in_len < 0 || in_len + PKCS1_OVERHEAD > k) return RSA_ERR_LENGTH;
  bignum n, e, block, c;
  (void)bn_from_bytes(n, key.modulus, sizeof key.modulus);  // 512 bytes always fit
  (void)bn_from_bytes(e, key.exponent, sizeof key.exponent);
  if (bn_byte_len(n) > size_t(k)) return RSA_ERR_DATA;

  uint8_t buf[RSA_MAX_BYTES];
  buf[0] = 0x00;
  buf[1] = 0x02;
  const int pad_end = k - in_len - 1;  // index of the separator
  for (int i = 2; i < pad_end; i++) {
    // One draw per byte; a zero would end the padding early, so draw again.
    do {
      if (random_generate(rs, &buf[i], 1) != 0) return RANDOM_ERR_UNSEEDED;
    } while (buf[i] == 0);
  }
  buf[pad_end] = 0x00;
  if (in_len) std::memcpy(buf + pad_end + 1, in, size_t(in_len));
  (void)bn_from_bytes(block, buf, size_t(k));
  int rc = RSA_ERR_DATA;
  if (bn_cmp(block, n) < 0) rc = mod_exp(c, block, e, n, nullptr);
  if (rc == 0) {
    (void)bn_to_bytes(c, out, size_t(k));  // c < n fits in k bytes
    *out_len = k;
  }
  secure_wipe(buf, size_t(k));
  bn_wipe(block);
  return rc;
}

namespace {

// Binds cache to the key whose primes are p and q (as bytes in the key),
// setting up anew when it held another key or none.
void bind_cache(rsa_private_cache& cache, const rsa_private_key& key, const bignum& p, const bignum& q) {
  if (cache.bound && equal_ct(cache.prime, key.prime, sizeof cache.prime)) return;
  cache.wipe();
  cache.usable = mod_exp_pair_interleaves(p, q) && ifma_pair_init(cache.pc, p, q);
  std::memcpy(cache.prime, key.prime, sizeof cache.prime);
  cache.bound = true;
}

int private_decrypt(uint8_t* out, int* out_len, const uint8_t* in, int in_len, const rsa_private_key& key,
                    rsa_private_cache* cache, random_state& rs) {
  if (key.bits == 0 || key.bits > RSA_MAX_BITS) return RSA_ERR_DATA;
  const int k = int((key.bits + 7) / 8);
  if (in_len < 0 || in_len > k) return RSA_ERR_LENGTH;

  bignum n, p, q, dp, dq, qinv, c, cp, cq, mp, mq, t, m;
  wipe_guard<11> guard{{&p, &q, &dp, &dq, &qinv, &cp, &cq, &mp, &mq, &t, &m}};
  (void)bn_from_bytes(n, key.modulus, sizeof key.modulus);
  (void)bn_from_bytes(p, key.prime[0], sizeof key.prime[0]);
  (void)bn_from_bytes(q, key.prime[1], sizeof key.prime[1]);
  (void)bn_from_bytes(dp, key.prime_exponent[0], sizeof key.prime_exponent[0]);
  (void)bn_from_bytes(dq, key.prime_exponent[1], sizeof key.prime_exponent[1]);
  (void)bn_from_bytes(qinv, key.coefficient, sizeof key.coefficient);
  // Below 11 bytes no block can carry a message at all.
  if (k < PKCS1_OVERHEAD || !private_key_usable(n, p, q, k)) return RSA_ERR_DATA;
  (void)bn_from_bytes(c, in, size_t(in_len));
  if (bn_cmp(c, n) >= 0) return RSA_ERR_DATA;

  // m_p = c^dp mod p and m_q = c^dq mod q, each masked.
  if (!bn_mod(cp, c, p) || !bn_mod(cq, c, q)) return RSA_ERR_DATA;
  int rc = RSA_ERR_DATA;
  if (cache) bind_cache(*cache, key, p, q);
  if (cache && cache->usable) {
    rc = mod_exp_masked_pair_cached(*cache, mp, cp, dp, p, mq, cq, dq, q, rs);
    // Only a prime without an inverse for some mask gets here; such a key
    // takes the path that draws again.
    if (rc == RSA_ERR_DATA) cache->usable = false;
  }
  if (!cache || !cache->usable) rc = mod_exp_masked_pair(mod_exp_kernel::automatic, mp, cp, dp, p, mq, cq, dq, q, rs);
  if (rc != 0) return rc;

  // t = (m_p - m_q) mod p. m_q is reduced mod p first: when q > p it can
  // exceed p, and p - (m_q - m_p) would go negative.
  if (!bn_mod(t, mq, p)) return RSA_ERR_DATA;
  if (bn_cmp(mp, t) >= 0) {
    (void)bn_sub(t, mp, t);
  } else {
    (void)bn_sub(t, t, mp);
    (void)bn_sub(t, p, t);
  }
  if (!bn_mod_mul(m, t, qinv, p)) return RSA_ERR_DATA;
  // m = t * q + m_q < p * q = n, so it fits in k bytes.
  if (!bn_mul(t, m, q) || !bn_add(m, t, mq)) return RSA_ERR_DATA;

  uint8_t buf[RSA_MAX_BYTES];
  rc = RSA_ERR_DATA;
  if (bn_to_bytes(m, buf, size_t(k)) && buf[0] == 0x00 && buf[1] == 0x02) {
    int sep = -1;
    for (int i = 2; i <= k - 2; i++) {
      if (buf[i] == 0) {
        sep = i;
        break;
      }
    }
    const int start = sep + 1;
    if (sep >= 0 && k - start <= k - PKCS1_OVERHEAD) {
      std::memcpy(out, buf + start, size_t(k - start));
      *out_len = k - start;
      rc = 0;
    }
  }
  secure_wipe(buf, size_t(k));
  return rc;
}

}  // namespace

int rsa_private_decrypt(uint8_t* out, int* out_len, const uint8_t* in, int in_len,
                        const rsa_private_key& key, random_state& rs) {
  return private_decrypt(out, out_len, in, in_len, key, nullptr, rs);
}

int rsa_private_decrypt_cached(uint8_t* out, int* out_len, const uint8_t* in, int in_len,
                               const rsa_private_key& key, rsa_private_cache& cache, random_state& rs) {
  return private_decrypt(out, out_len, in, in_len, key, &cache, rs);
}

void rsa_private_cache::wipe() {
  secure_wipe(prime, sizeof prime);
  secure_wipe(&pc, sizeof pc);
  secure_wipe(r, sizeof r);
  secure_wipe(rinv, sizeof rinv);
  bound = usable = false;
  left = 0;
}
