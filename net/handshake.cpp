// The link handshake: each side sends a hello naming its key, then a
// session block carrying its half of the session key encrypted to the
// peer's public key. With a network name the key halves are bound to the
// network; in stealth mode every field is also hidden under the network key,
// three filler lengths come from the hello random and a fast MAC lets the
// receiver drop a stranger before spending a private-key operation.
#include <cstring>

#include "common/hex.h"
#include "common/wipe.h"
#include "crypto/keystore.h"
#include "crypto/random.h"
#include "crypto/rsa.h"
#include "crypto/rsa_private_cache.h"
#include "net/connection.h"
#include "net/net_context.h"

namespace {

// A filler length from two bytes of a hello random (little-endian, mod 4096).
int32_t pad_length(const uint8_t* r) { return int32_t((r[0] + 256 * r[1]) % 4096); }

}  // namespace

void connection::prepare_hello() {
  hs_flags = 0;
  own_pad1 = own_pad2 = own_pad3 = 0;
  mac_len = 0;
  (void)random_whitened(ctx.rng, tx_ring, 16);
  std::memcpy(hello_random, tx_ring, 16);
  std::memcpy(tx_ring + 16, ctx.own_key_hash, 20);
  random_fill_tail(ctx.rng, HS_HELLO_LEN, 36, tx_ring);
  cipher_own_hello.set_key(hello_random, 16);
  cipher_own_hello.encrypt_ecb(tx_ring + 16, 24);
  if (ctx.stealth()) {
    own_pad1 = pad_length(hello_random);
    own_pad2 = pad_length(hello_random + 2);
    own_pad3 = pad_length(hello_random + 4);
    ctx.network_cipher.encrypt_ecb(tx_ring, 16);
    ctx.network_cipher.encrypt_ecb(tx_ring + 16, 24);
    random_fill_tail(ctx.rng, size_t(HS_HELLO_LEN + own_pad1), HS_HELLO_LEN, tx_ring);
    mac_len = HS_MAC_LEN;
  }
  // The whole handshake counts as pending now; the stage limits of run()
  // keep the part on_hello has not written yet from going out.
  tx_pending = own_handshake_len();
}

void connection::on_hello() {
  may_send = 1;
  uint8_t* hello = rx_ring;
  if (std::memcmp(hello, tx_ring, 16) == 0) {
    ctx.log.write(LOG_ERROR, "connection: got what looks like feedback on bfpubkey.");
    close(true, CLOSE_HANDSHAKE_FAILED);
    return;
  }
  if (stealth_link()) {
    ctx.network_cipher.decrypt_ecb(hello, 16);
    ctx.network_cipher.decrypt_ecb(hello + 16, 24);
    peer_pad1 = pad_length(hello);
    peer_pad2 = pad_length(hello + 2);
    peer_pad3 = pad_length(hello + 4);
    if (equal_ct(hello, hello_random, 16)) {
      ctx.log.write(LOG_ERROR, "connection: got what looks like feedback on sRand!!.");
      close(true, CLOSE_HANDSHAKE_FAILED);
      return;
    }
  }
  // The peer's hello key and the whitening of our session random run their
  // key schedules side by side. For a stranger the random is drawn in vain
  // (and wiped with the link); the peer sees nothing of it.
  (void)random_whitened_keying(ctx.rng, session_random, 64, &cipher_peer_hello, hello, 16);
  std::memcpy(peer_key_hash, hello + 16, 24);
  cipher_peer_hello.decrypt_ecb(peer_key_hash, 24);

  if (!find_key_by_hash(ctx, peer_key_hash, &peer_public_key)) {
    char hex[41];
    hex_encode(peer_key_hash, 20, hex);
    ctx.log.write(LOG_INFORM, "Initial connect: Unknown Pubkey hash: %s", hex);
    close(true, CLOSE_UNTRUSTED_KEY);
    return;
  }

  std::memcpy(peer_hello_random, hello, 16);

  // M = X || R' (R' ties the block to this link); the X half is bound to
  // the network when a network name is in force.
  uint8_t m[80];
  std::memcpy(m, session_random, 64);
  std::memcpy(m + 64, peer_hello_random, 16);
  if (ctx.network_name_set) ctx.network_cipher.encrypt_ecb(m, 64);

  uint8_t* block = tx_ring + HS_HELLO_LEN + own_pad1;
  int k = 0;
  int rc = RSA_ERR_DATA;
  // A key wider than the block could not fit it; refuse rather than overrun.
  if (peer_public_key.bits >= 1 && peer_public_key.bits <= RSA_MAX_BITS)
    rc = rsa_public_encrypt(block, &k, m, int(sizeof m), peer_public_key, ctx.rng);
  secure_wipe(m, sizeof m);
  if (rc != 0 || k < 0 || k > HS_SESSION_BLOCK_LEN) {
    ctx.log.write(LOG_ERROR, "connection: error encrypting session key");
    close(true, CLOSE_HANDSHAKE_FAILED);
    return;
  }
  random_fill_tail(ctx.rng, HS_SESSION_BLOCK_LEN, size_t(k), block);

  if (stealth_link()) {
    ctx.network_cipher.encrypt_ecb(block, HS_SESSION_BLOCK_LEN);
    uint8_t* mac = block + HS_SESSION_BLOCK_LEN;
    for (int i = 0; i < 16; i++) mac[i] = uint8_t(~peer_hello_random[i]);
    ctx.network_cipher.encrypt_ecb(mac, 16);
    const int pad2_at = HS_BASE_LEN + own_pad1 + mac_len;
    random_fill_tail(ctx.rng, size_t(pad2_at + own_pad2), size_t(pad2_at), tx_ring);
  }
  cipher_own_hello.encrypt_cumulative(block, size_t(HS_SESSION_BLOCK_LEN + mac_len));
}

void connection::on_session_block() {
  uint8_t* block = rx_ring + HS_HELLO_LEN + peer_pad1;
  cipher_peer_hello.decrypt_cumulative(block, size_t(HS_SESSION_BLOCK_LEN + mac_len));

  if (stealth_link()) {
    ctx.network_cipher.decrypt_ecb(block, size_t(HS_SESSION_BLOCK_LEN + HS_MAC_LEN));
    uint8_t* mac = block + HS_SESSION_BLOCK_LEN;
    for (int i = 0; i < 16; i++) mac[i] = uint8_t(~mac[i]);
    if (!equal_ct(mac, hello_random, 16)) {
      ctx.log.write(LOG_ERROR, "connection: stealth mode fast MAC failed!!! DOS-Attack warning!");
      close(true, CLOSE_NETWORK_MISMATCH);
      return;
    }
  }

  const int k = int((ctx.own_private_key.bits + 7) / 8);
  uint8_t out[512];
  int out_len = 0;
  int rc = rsa_private_decrypt_cached(out, &out_len, block, k, ctx.own_private_key, ctx.own_key_cache, ctx.rng);
  if (rc != 0 || out_len != 80) {
    ctx.log.write(LOG_WARNING, "connection: error decrypting session key with my own private key (%d,%d)", rc,
                  out_len);
    secure_wipe(out, sizeof out);
    close(true, CLOSE_HANDSHAKE_FAILED);
    return;
  }
  // Bytes 64..79 echo our fresh R: the block was made for this link.
  if (!equal_ct(out + 64, hello_random, 16)) {
    ctx.log.write(LOG_ERROR, "connection: error decrypting session key (signature is wrong, being hacked?)");
    secure_wipe(out, sizeof out);
    close(true, CLOSE_HANDSHAKE_FAILED);
    return;
  }
  secure_wipe(hello_random, sizeof hello_random);
  if (ctx.network_name_set) ctx.network_cipher.decrypt_ecb(out, 64);

  uint8_t key[56];
  uint8_t any = 0;
  for (int i = 0; i < 56; i++) {
    key[i] = uint8_t(out[i] ^ session_random[i]);
    any |= key[i];
  }
  const char* fault = nullptr;
  if (any == 0) fault = "connection: zero session key, aborting.";
  else if (equal_ct(out + 56, session_random + 56, 8)) fault = "connection: CBC IVs are equal, being hacked?";
  if (fault) {
    ctx.log.write(LOG_ERROR, "%s", fault);
    secure_wipe(key, sizeof key);
    secure_wipe(out, sizeof out);
    close(true, CLOSE_HANDSHAKE_FAILED);
    return;
  }
  cipher_session.set_key(key, sizeof key);
  std::memcpy(cipher_session.send_chain, session_random + 56, 8);
  std::memcpy(cipher_session.recv_chain, out + 56, 8);
  secure_wipe(key, sizeof key);
  secure_wipe(out, sizeof out);
  cipher_own_hello.wipe();
  cipher_peer_hello.wipe();
  wipe_session_material();
}
