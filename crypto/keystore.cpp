#include "crypto/keystore.h"

#include <cstring>

#include "common/hex.h"
#include "common/log.h"
#include "common/wipe.h"
#include "crypto/crypto_context.h"
#include "crypto/private_key_file.h"
#include "crypto/public_key_file.h"
#include "crypto/rsa.h"
#include "crypto/sha1.h"
#include "platform/console.h"
#include "platform/file.h"
#include "platform/file_stamp.h"
#include "platform/os_error.h"

namespace {

constexpr size_t kMaxPassword = 255;

void hash_fields(const uint8_t modulus[512], const uint8_t exponent[512], uint8_t out[20]) {
  sha1_ctx c;
  sha1_init(c);
  sha1_update(c, modulus, 512);
  sha1_update(c, exponent, 512);
  sha1_final(c, out);
}

// One password line: from the test seam when set, else from standard input
// with echo off on a terminal. False when the input has ended.
bool ask_password(crypto_context& ctx, std::string& out) {
  ctx.log.write(LOG_CONSOLE, "\nPassword: ");
  out.clear();
  if (ctx.read_password) {
    bool ok = ctx.read_password(out);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    if (out.size() > kMaxPassword) {
      secure_wipe(out.data() + kMaxPassword, out.size() - kMaxPassword);
      out.resize(kMaxPassword);
    }
    return ok;
  }
  char buf[kMaxPassword + 1];
  bool ok = read_password_line(buf, sizeof buf, true);
  out.assign(ok ? buf : "");
  secure_wipe(buf, sizeof buf);
  return ok;
}

void wipe_string(std::string& s) {
  secure_wipe(s.data(), s.size());
  s.clear();
}

}  // namespace

void key_hash(const rsa_public_key& key, uint8_t out[20]) { hash_fields(key.modulus, key.exponent, out); }

void private_key_hash(const rsa_private_key& key, uint8_t out[20]) {
  hash_fields(key.modulus, key.public_exponent, out);
}

int read_private_key(const char* password, const std::string& path, rsa_private_key& out, C_Log& log) {
  std::string text;
  if (read_whole_file(path, text) != 0) {
    secure_wipe(&out, sizeof out);
    log.write(LOG_CONSOLE, "KESTA Error: %s", PK_ERR_OPEN);
    return PK_READ_ERROR;
  }
  const char* reason = nullptr;
  int r = decode_private_key(text, password ? password : "", out, &reason);
  if (r != PK_READ_OK) log.write(LOG_CONSOLE, "KESTA Error: %s", reason);
  return r;
}

int load_private_key(crypto_context& ctx, const char* password) {
  std::string path = ctx.profile_base + ".pr4";
  std::string typed;
  bool input_ended = false;
  int r;
  if (password) {
    r = read_private_key(password, path, ctx.own_private_key, ctx.log);
  } else {
    input_ended = !ask_password(ctx, typed);
    r = read_private_key(typed.c_str(), path, ctx.own_private_key, ctx.log);
  }
  // Ten more tries after a wrong password; an ended input cannot bring a
  // better one, so asking again would only repeat the prompt.
  for (int retry = 0; r == PK_READ_WRONG_PASSWORD && retry < 10 && !input_ended; retry++) {
    input_ended = !ask_password(ctx, typed);
    r = read_private_key(typed.c_str(), path, ctx.own_private_key, ctx.log);
  }
  wipe_string(typed);
  ctx.own_key_cache.wipe();  // masks and set-up of the key held before
  if (r == PK_READ_OK) {
    private_key_hash(ctx.own_private_key, ctx.own_key_hash);
  } else {
    ctx.own_private_key.bits = 0;
    std::memset(ctx.own_key_hash, 0, sizeof ctx.own_key_hash);
  }
  return r;
}

int PkLoad(crypto_context& ctx, const char* path) {
  std::string file = path ? std::string(path) : ctx.profile_base + ".pr3";
  std::string text;
  if (read_whole_file(file, text) != 0) return 0;
  std::vector<public_key_block> blocks;
  std::vector<public_key_damage> damaged;
  (void)parse_public_keys(text, blocks, &damaged);
  for (const public_key_damage& d : damaged)
    ctx.log.write(LOG_CRITICAL, "PkLoad: %s: key block %zu (line %zu) is damaged and was skipped; the file is not "
                  "rewritten until it is mended (kestakey check)",
                  file.c_str(), d.block, d.line);
  if (file == ctx.profile_base + ".pr3") ctx.public_keys_damaged += damaged.size();
  int loaded = 0;
  for (const public_key_block& b : blocks) {
    auto& list = b.pending ? ctx.pending_keys : ctx.trusted_keys;
    list.push_back(std::make_unique<public_key_entry>(b.entry));
    loaded++;
    if (ctx.log.enabled(LOG_INFORM)) {
      ctx.log.write(LOG_INFORM, "PkLoad: %04i P%i %s %s", loaded, b.pending ? 1 : 0,
                    hex_string(b.entry.key_hash, 20).c_str(), b.entry.name);
    }
  }
  return loaded;
}

std::string encode_public_key_file(const crypto_context& ctx) {
  std::string text;
  // Entries the reader would refuse are left out: written, one of them would
  // end the next load and hide every key behind it.
  for (const auto& e : ctx.trusted_keys)
    if (e->key.bits != 0 && public_key_is_writable(e->key)) encode_public_key_block(*e, false, text);
  for (const auto& e : ctx.pending_keys)
    if (e->key.bits != 0 && public_key_is_writable(e->key)) encode_public_key_block(*e, true, text);
  return text;
}

bool save_public_keys(crypto_context& ctx) {
  std::string path = ctx.profile_base + ".pr3";
  if (ctx.public_keys_damaged != 0) {
    ctx.log.write(LOG_CRITICAL, "save_public_keys: %s not rewritten: it holds %zu damaged key block%s", path.c_str(),
                  ctx.public_keys_damaged, ctx.public_keys_damaged == 1 ? "" : "s");
    return false;
  }
  std::string text = encode_public_key_file(ctx);
  // Written beside the old file and renamed over it, so a crash or a full
  // disk never leaves the node with a cut list of trusted keys.
  int err = write_file_atomically(*ctx.fs, path, text.data(), text.size(), 0600);
  if (err != 0) {
    ctx.log.write(LOG_ERROR, "save_public_keys: cannot write %s: %s", path.c_str(), os_error_text(err).c_str());
    return false;
  }
  // Our own write is no change to pick up from the disk.
  ctx.public_keys_stamp = stamp_of(path);
  return true;
}

void clear_public_keys(crypto_context& ctx) {
  ctx.trusted_keys.clear();
  ctx.pending_keys.clear();
  ctx.public_keys_damaged = 0;
}

bool is_key_known(const crypto_context& ctx, const rsa_public_key& key) {
  auto same = [&](const rsa_public_key& k) {
    return k.bits == key.bits && std::memcmp(k.exponent, key.exponent, 512) == 0 &&
           std::memcmp(k.modulus, key.modulus, 512) == 0;
  };
  for (const auto& e : ctx.trusted_keys)
    if (same(e->key)) return true;
  for (const auto& e : ctx.pending_keys)
    if (same(e->key)) return true;
  return ctx.own_private_key.bits != 0 && same(rsa_public_part(ctx.own_private_key));
}

const char* find_key_by_hash(const crypto_context& ctx, const uint8_t hash[20], rsa_public_key* out) {
  for (const auto& e : ctx.trusted_keys) {
    if (std::memcmp(e->key_hash, hash, 20) != 0) continue;
    if (out) *out = e->key;
    return e->name;
  }
  // Without a loaded key the own hash is all zero; a peer naming that hash
  // must not pass for this node.
  const rsa_private_key& own = ctx.own_private_key;
  if (own.bits != 0 && std::memcmp(ctx.own_key_hash, hash, 20) == 0) {
    if (out) *out = rsa_public_part(own);
    return "(local)";
  }
  return nullptr;
}

void key_display_names(const crypto_context& ctx, const uint8_t hash[20], std::string* short_out,
                       std::string* long_out) {
  const char* name = find_key_by_hash(ctx, hash, nullptr);
  std::string full = hex_string(hash, 20);
  std::string head = full.substr(0, 8) + "...";
  if (name && *name) {
    if (short_out) *short_out = std::string(name) + " (" + head + ")";
    if (long_out) *long_out = std::string(name) + " (" + full + ")";
  } else {
    if (short_out) *short_out = head;
    if (long_out) *long_out = full;
  }
}
