/*
 * Ties the random generator to the context's clock and erases the key state on destruction.
 */
#include "crypto/crypto_context.h"

#include "common/wipe.h"

crypto_context::crypto_context(clock_source& c) : base_context(c) { rng.clock = &c; }

crypto_context::~crypto_context() {
  network_cipher.wipe();
  secure_wipe(&own_private_key, sizeof own_private_key);
  secure_wipe(own_key_hash, sizeof own_key_hash);
}
