// Key store: the private key file reader and its errors, the password
// prompt loop, the public key file reader and writer, and key lookups.
#include "crypto/keystore.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/hex.h"
#include "crypto/blowfish.h"
#include "crypto/crypto_context.h"
#include "crypto/private_key_file.h"
#include "crypto/public_key_file.h"
#include "crypto/sha1.h"
#include "platform/clock.h"
#include "tests/common/log_text.h"
#include "tests/platform/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// A key whose fields are recognisable patterns; the reader does no
// arithmetic, so any content shows whether every byte landed in its place.
rsa_private_key pattern_key(uint32_t bits, uint8_t seed) {
  // Numbers sit big-endian and right-aligned in fixed arrays, with zeros in front. For 2048 bits n
  // is 256, so the modulus fills bytes 256 to 511 of 512. This relies on a fresh rsa_private_key
  // being all zero, as the tests compare whole structs with memcmp.
  rsa_private_key k;
  k.bits = bits;
  size_t n = (bits + 7) / 8;
  // A fixed seed makes the key repeatable: the same bits and seed give the same bytes on each
  // call, which good_pr4 needs when it builds its file again for each case.
  std::mt19937 gen(seed);
  // The `| 1` keeps each modulus byte non-zero, so a byte that got lost cannot pass for the zero
  // padding.
  for (size_t i = 512 - n; i < 512; i++) k.modulus[i] = uint8_t(gen() | 1);
  // 01 00 01 in the last three bytes is 65537.
  k.public_exponent[509] = 1;
  k.public_exponent[510] = 0;
  k.public_exponent[511] = 1;
  for (size_t i = 512 - n; i < 512; i++) k.exponent[i] = uint8_t(gen());
  // The CRT values are half as long as the modulus and live in 256-byte arrays: for 2048 bits they
  // fill bytes 128 to 255.
  for (int h = 0; h < 2; h++)
    for (size_t i = 256 - n / 2; i < 256; i++) {
      k.prime[h][i] = uint8_t(gen());
      k.prime_exponent[h][i] = uint8_t(gen());
    }
  for (size_t i = 256 - n / 2; i < 256; i++) k.coefficient[i] = uint8_t(gen());
  return k;
}

// Fixed so that the encoded file is the same on each run and PrivateKeyFileLayout can look for
// these bytes in clear.
const uint8_t kIv[8] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};

// Gives each test its own directory, a context whose default files lie in it, and a record of what
// was logged. Tests check messages through lines_ rather than through a log file.
class KeyStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A prefix, not a file: the code under test appends the extension, giving default.pr4 for the
    // private key and default.pr3 for the public keys.
    ctx_.profile_base = (dir_ / "default").string();
    // Must let through at least level 5, the level of the PkLoad line that PublicKeyFieldsAndHash
    // looks for.
    ctx_.log.threshold = 6;
    ctx_.log.close();  // no stream: lines only reach the sink
    ctx_.log.sink = [this](int level, const std::string& line) {
      lines_.push_back({level, log_message_of(line)});
    };
  }
  // Binary mode keeps \r and \n as given, which the separator cases depend on. The temporary
  // stream closes at the end of the statement, so the file is complete when a reader opens it.
  void write_file(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  // A file that cannot be opened gives an empty string, not an error, so a comparison with the
  // expected text still fails.
  std::string read_file(const std::string& name) {
    std::ifstream f(dir_ / name, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // Counts exact matches of the whole message, including a leading line break such as the one in
  // "\nPassword: ".
  int count_lines(const std::string& text) const {
    int n = 0;
    for (const auto& l : lines_)
      if (l.text == text) n++;
    return n;
  }

  struct logged {
    int level;
    std::string text;
  };
  // Declaration order matters in this group: ctx_ is built from clock_, and dir_ takes its value
  // from tmp_, so each source has to come before its user.
  manual_clock clock_;
  crypto_context ctx_{clock_};
  temp_dir tmp_;
  fs::path dir_ = tmp_.path();
  std::vector<logged> lines_;
};

// ---------------------------------------------------------------- .pr4

TEST_F(KeyStoreTest, PrivateKeyRoundTripKeepsEveryField) {
  // The sizes are the lower limit, a middle one and the upper limit. At 4096 bits the modulus
  // takes all 512 bytes and no padding is left.
  for (uint32_t bits : {1024u, 2048u, 4096u}) {
    rsa_private_key k = pattern_key(bits, uint8_t(bits));
    write_file("k.pr4", encode_private_key(k, "secret", kIv));
    rsa_private_key back;
    ASSERT_EQ(read_private_key("secret", path("k.pr4"), back, ctx_.log), PK_READ_OK) << bits;
    EXPECT_EQ(back.bits, bits);
    // Comparing the whole struct covers the zero padding too, so a value stored at the wrong end
    // of its array fails.
    EXPECT_EQ(std::memcmp(&back, &k, sizeof k), 0) << bits;
  }
}

// The written format, checked with the cipher directly: header, the IV in
// clear, then the check text as the first CBC block under SHA-1(password).
TEST_F(KeyStoreTest, PrivateKeyFileLayout) {
  rsa_private_key k = pattern_key(2048, 7);
  std::string text = encode_private_key(k, "pw", kIv);
  ASSERT_TRUE(text.starts_with("KESTA_PRIVATE_KEY 10 2048\n"));
  std::string hex;
  // Collects the digits and drops line breaks. Letters of the closing line that are hex digits,
  // such as A, D and E, are collected as well, so the result is longer than the stream; hence the
  // check below is "at least", and only the first bytes are converted.
  for (char c : text.substr(text.find('\n') + 1))
    if (hex_digit_value(c) >= 0) hex += c;
  ASSERT_GE(hex.size(), 2 * (8 + PK_ENCRYPTED_LEN));
  std::vector<uint8_t> bytes(8 + PK_ENCRYPTED_LEN);
  for (size_t i = 0; i < bytes.size(); i++)
    bytes[i] = uint8_t(hex_digit_value(hex[2 * i]) << 4 | hex_digit_value(hex[2 * i + 1]));
  EXPECT_EQ(std::memcmp(bytes.data(), kIv, 8), 0);
  uint8_t digest[20];
  // The key is the raw 20-byte digest of the password without its terminating zero.
  sha1("pw", 2, digest);
  C_Blowfish bf;
  bf.set_key(digest, 20);
  // The chain has to hold the IV before decrypting: CBC XORs it into the first block, which is the
  // one that carries the check text.
  std::memcpy(bf.recv_chain, kIv, 8);
  // Decrypts in place behind the IV, so offsets in bytes still count from the start of the stream.
  bf.decrypt_cbc(bytes.data() + 8, PK_ENCRYPTED_LEN);
  EXPECT_EQ(std::memcmp(bytes.data() + 8, "KESTAPK1", 8), 0);
  // Every field at its own offset of the stream: a swapped pair would still
  // round-trip through our own reader but not through another node's.
  const struct {
    // Offsets count from the IV: 8 bytes of IV and 8 of check text put the modulus at 16. Each
    // field is stored at its full array size whatever the key size, so the offsets do not depend
    // on bits.
    const char* field;
    size_t offset;
    const uint8_t* want;
    size_t len;
  } fields[] = {
      {"modulus", 16, k.modulus, 512},
      {"public_exponent", 16 + 512, k.public_exponent, 512},
      {"exponent", 16 + 1024, k.exponent, 512},
      {"p", 16 + 1536, k.prime[0], 256},
      {"q", 16 + 1792, k.prime[1], 256},
      {"d mod (p-1)", 16 + 2048, k.prime_exponent[0], 256},
      {"d mod (q-1)", 16 + 2304, k.prime_exponent[1], 256},
      {"coefficient", 16 + 2560, k.coefficient, 256},
  };
  for (const auto& f : fields) EXPECT_EQ(std::memcmp(bytes.data() + f.offset, f.want, f.len), 0) << f.field;
  // 16 + 2560 + 256 = 2832 bytes in all, which makes the encrypted part 2824 bytes, or 353 cipher
  // blocks of 8.
  EXPECT_EQ(16 + 2560 + 256, 8 + PK_ENCRYPTED_LEN) << "the stream ends with the coefficient";
}

// One file text and password with the expected outcome. A null reason means the read succeeds and
// logs nothing; otherwise it is the message expected after "KESTA Error: ".
struct pr4_case {
  const char* what;
  std::string text;
  const char* password;
  int result;
  const char* reason;
};

// Puts another header line in front of an unchanged encrypted stream, so a case varies the header
// alone. The header must bring its own line break.
std::string good_pr4(const char* header = "KESTA_PRIVATE_KEY 10 2048\n") {
  std::string t = encode_private_key(pattern_key(2048, 3), "pw", kIv);
  return header + t.substr(t.find('\n') + 1);
}

// Replaces the n-th hex digit of the stream (counting from the header's end).
std::string with_digit(std::string t, size_t n, char c) {
  // Here n counts from zero: n = 3 is the fourth digit, the low half of the second byte. The
  // header must be the first line of t, and the stream must hold more than n digits, since t[i] is
  // written without a check.
  size_t i = t.find('\n') + 1;
  for (size_t seen = 0; i < t.size(); i++)
    if (hex_digit_value(t[i]) >= 0 && seen++ == n) break;
  t[i] = c;
  return t;
}

// Inserts s after the n-th hex digit of the stream.
std::string insert_after_digit(std::string t, size_t n, const std::string& s) {
  // Also counts from zero, so the parity of n decides where s lands. After digit 40, the high half
  // of byte 20, it splits that byte; after digit 41 it falls between bytes 20 and 21.
  size_t i = t.find('\n') + 1;
  for (size_t seen = 0; i < t.size(); i++)
    if (hex_digit_value(t[i]) >= 0 && seen++ == n) break;
  return t.insert(i + 1, s);
}

// Runs each text through the reader and checks the result code, the log and the state of the
// output key together.
TEST_F(KeyStoreTest, PrivateKeyReaderResultsAndErrors) {
  const std::string good = good_pr4();
  const std::string body = good.substr(good.find('\n') + 1);
  // Header plus IV and check text only: the password test needs no more.
  const std::string head_only = good.substr(0, good.find('\n') + 1 + 33);
  // The cases fix the limits (versions 10 to 19, 1024 to 4096 bits) and the order of the checks:
  // with fields missing, a wrong password is still reported as such, and only the right one gets
  // as far as the corruption error. Digit 2 * 2831 is the high half of the last byte, so the hex
  // is checked to the very end. "last byte cut" drops a single digit, leaving half a byte. Once
  // the last field is complete, the rest of the file is ignored.
  const pr4_case cases[] = {
      {"good", good, "pw", PK_READ_OK, nullptr},
      {"empty file", "", "pw", PK_READ_ERROR, PK_ERR_NOT_FOUND},
      {"no marker", "# key\nPRIVATE_KEY 10 2048\n" + body, "pw", PK_READ_ERROR, PK_ERR_NOT_FOUND},
      {"marker not at line start", " KESTA_PRIVATE_KEY 10 2048\n" + body, "pw", PK_READ_ERROR,
       PK_ERR_NOT_FOUND},
      {"lines before header", "comment\n\n" + good, "pw", PK_READ_OK, nullptr},
      {"older marker", good_pr4("ZUL_PRIVATE_KEY 19 2048\n"), "pw", PK_READ_OK, nullptr},
      {"extra blanks, rest ignored", good_pr4("KESTA_PRIVATE_KEY   10   2048 whatever\n"), "pw", PK_READ_OK,
       nullptr},
      {"version 20", good_pr4("KESTA_PRIVATE_KEY 20 2048\n"), "pw", PK_READ_ERROR, PK_ERR_VERSION},
      {"version 9", good_pr4("KESTA_PRIVATE_KEY 9 2048\n"), "pw", PK_READ_ERROR, PK_ERR_VERSION},
      {"no version", good_pr4("KESTA_PRIVATE_KEY x 2048\n"), "pw", PK_READ_ERROR, PK_ERR_VERSION},
      {"bits 1023", good_pr4("KESTA_PRIVATE_KEY 10 1023\n"), "pw", PK_READ_ERROR, PK_ERR_SIZE},
      {"bits 4097", good_pr4("KESTA_PRIVATE_KEY 10 4097\n"), "pw", PK_READ_ERROR, PK_ERR_SIZE},
      {"no bits", good_pr4("KESTA_PRIVATE_KEY 10\n"), "pw", PK_READ_ERROR, PK_ERR_SIZE},
      {"wrong password", good, "pW", PK_READ_WRONG_PASSWORD, PK_ERR_PASSWORD},
      {"empty password", good, "", PK_READ_WRONG_PASSWORD, PK_ERR_PASSWORD},
      {"wrong password, fields missing", head_only, "x", PK_READ_WRONG_PASSWORD, PK_ERR_PASSWORD},
      {"right password, fields missing", head_only, "pw", PK_READ_ERROR, PK_ERR_CORRUPT},
      {"truncated IV", good.substr(0, good.find('\n') + 9), "pw", PK_READ_ERROR, PK_ERR_CORRUPT},
      {"lower case in IV", with_digit(good, 3, 'a'), "pw", PK_READ_ERROR, PK_ERR_CORRUPT},
      {"lower case in coefficient", with_digit(good, 2 * 2831, 'f'), "pw", PK_READ_ERROR, PK_ERR_CORRUPT},
      {"separator inside a byte", insert_after_digit(good, 40, "-"), "pw", PK_READ_ERROR, PK_ERR_CORRUPT},
      {"separators between bytes", insert_after_digit(good, 41, "-_<>:| \t\r\n"), "pw", PK_READ_OK, nullptr},
      {"last byte cut", good.substr(0, good.rfind("\nKESTA_PRIVATE_KEY_END") - 1), "pw", PK_READ_ERROR,
       PK_ERR_CORRUPT},
      {"anything after the fields", good + "ff garbage\n", "pw", PK_READ_OK, nullptr},
  };
  for (const pr4_case& c : cases) {
    SCOPED_TRACE(c.what);
    // The checks below expect exactly one line per failure, so lines of the previous case must go.
    lines_.clear();
    write_file("k.pr4", c.text);
    // Starts from a filled key, so the comparison with zero passes only if the reader clears the
    // output itself.
    rsa_private_key k = pattern_key(1024, 1);
    int r = read_private_key(c.password, path("k.pr4"), k, ctx_.log);
    EXPECT_EQ(r, c.result);
    if (c.reason) {
      ASSERT_EQ(lines_.size(), 1u);
      EXPECT_EQ(lines_[0].level, 1);
      EXPECT_EQ(lines_[0].text, std::string("KESTA Error: ") + c.reason);
      // Nothing half-read survives a failure.
      rsa_private_key zero;
      EXPECT_EQ(std::memcmp(&k, &zero, sizeof k), 0);
    } else {
      EXPECT_TRUE(lines_.empty());
      EXPECT_EQ(k.bits, 2048u);
    }
  }
}

// A file that cannot be opened has its own message but the same result code as a damaged one, and
// the key passed in is cleared here too.
TEST_F(KeyStoreTest, MissingPrivateKeyFile) {
  rsa_private_key k = pattern_key(1024, 1);
  EXPECT_EQ(read_private_key("pw", path("absent.pr4"), k, ctx_.log), PK_READ_ERROR);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].text, "KESTA Error: Error loading private key");
  EXPECT_EQ(k.bits, 0u);
}

// ---------------------------------------------------------------- prompt

class PromptTest : public KeyStoreTest {
 protected:
  void SetUp() override {
    // The base fixture goes first, because it sets the profile prefix and log sink that
    // load_private_key works with.
    KeyStoreTest::SetUp();
    key_ = pattern_key(2048, 9);
    write_file("default.pr4", encode_private_key(key_, "right", kIv));
    // Plays the user: hands out the answers in order, then returns false for ended input and
    // leaves out untouched. A call that gets no answer is counted in prompts_ as well.
    ctx_.read_password = [this](std::string& out) {
      prompts_++;
      if (answers_.empty()) return false;
      out = answers_.front();
      answers_.erase(answers_.begin());
      return true;
    };
  }
  // Kept so that tests can encode the same key under another password or work out its hash.
  rsa_private_key key_;
  std::vector<std::string> answers_;
  int prompts_ = 0;
};

TEST_F(PromptTest, WrongThenRightPassword) {
  // The answers carry the line break of a typed line. The file was encoded with "right", so
  // loading works only if that line break is removed first.
  answers_ = {"wrong\n", "right\n"};
  EXPECT_EQ(load_private_key(ctx_, nullptr), PK_READ_OK);
  EXPECT_EQ(prompts_, 2);
  EXPECT_EQ(count_lines("\nPassword: "), 2);
  EXPECT_EQ(count_lines("KESTA Error: Invalid password for private key"), 1);
  EXPECT_EQ(ctx_.own_private_key.bits, 2048u);
  uint8_t expect[20];
  // The own key hash is SHA-1 over modulus and public exponent as full 512-byte fields, padding
  // included. Neither the bit count nor a private field goes into it.
  sha1_ctx c;
  sha1_init(c);
  sha1_update(c, key_.modulus, 512);
  sha1_update(c, key_.public_exponent, 512);
  sha1_final(c, expect);
  EXPECT_EQ(std::memcmp(ctx_.own_key_hash, expect, 20), 0);
}

TEST_F(PromptTest, ElevenWrongPasswordsLeaveNoKey) {
  // One answer more than the eleven attempts use, so it is the limit that stops the loop and not
  // the end of the input.
  answers_.assign(12, "wrong");
  // Filled with a non-zero pattern to show that a failed load clears the hash as well as the key.
  std::memset(ctx_.own_key_hash, 0xAA, 20);
  EXPECT_EQ(load_private_key(ctx_, nullptr), PK_READ_WRONG_PASSWORD);
  EXPECT_EQ(prompts_, 11);
  EXPECT_EQ(count_lines("KESTA Error: Invalid password for private key"), 11);
  EXPECT_EQ(ctx_.own_private_key.bits, 0u);
  const uint8_t zero[20] = {};
  EXPECT_EQ(std::memcmp(ctx_.own_key_hash, zero, 20), 0);
}

// A stored password is tried before anything is asked. When it fails the user is prompted, and a
// single right answer is enough.
TEST_F(PromptTest, WrongStoredPasswordFallsBackToPrompt) {
  answers_ = {"right"};
  EXPECT_EQ(load_private_key(ctx_, "stale"), PK_READ_OK);
  EXPECT_EQ(prompts_, 1);
  EXPECT_EQ(ctx_.own_private_key.bits, 2048u);
}

TEST_F(PromptTest, StoredPasswordAsksNothing) {
  EXPECT_EQ(load_private_key(ctx_, "right"), PK_READ_OK);
  EXPECT_EQ(prompts_, 0);
  EXPECT_EQ(count_lines("\nPassword: "), 0);
}

// With no answers_ the callback reports ended input on its first call. That ends the prompting,
// but the empty password is still tried once.
TEST_F(PromptTest, EndedInputStopsAsking) {
  // An empty-password key still loads from an input that has ended.
  write_file("default.pr4", encode_private_key(key_, "", kIv));
  EXPECT_EQ(load_private_key(ctx_, nullptr), PK_READ_OK);
  write_file("default.pr4", encode_private_key(key_, "right", kIv));
  // Reset so that the count below belongs to the second load alone: one prompt, not eleven.
  prompts_ = 0;
  EXPECT_EQ(load_private_key(ctx_, nullptr), PK_READ_WRONG_PASSWORD);
  EXPECT_EQ(prompts_, 1);
  EXPECT_EQ(ctx_.own_private_key.bits, 0u);
}

// Only a wrong password is worth another prompt. A version error ends the loop at once, so the
// second answer stays unused; the single prompt comes from asking before the file's error is
// known.
TEST_F(PromptTest, DamagedFileIsNotRetried) {
  write_file("default.pr4", "KESTA_PRIVATE_KEY 20 2048\n");
  answers_ = {"right", "right"};
  EXPECT_EQ(load_private_key(ctx_, nullptr), PK_READ_ERROR);
  EXPECT_EQ(prompts_, 1);
  EXPECT_EQ(count_lines("KESTA Error: Private key found but version incorrect"), 1);
}

// ---------------------------------------------------------------- .pr3

// Hex of n bytes of a recognisable modulus, spread over lines.
std::string modulus_hex(size_t n, uint8_t salt = 0) {
  // Sets the top bit of each byte, so the number has its full length. With n = 128 the values are
  // all distinct, and another salt gives another modulus. Lines break after 30 bytes: 128 bytes
  // make four full lines and 8 bytes without a line break, so what the caller appends continues on
  // the same line.
  std::string s;
  for (size_t i = 0; i < n; i++) {
    uint8_t b = uint8_t(0x80 | (i + salt));
    s += hex_string(&b, 1);
    if (i % 30 == 29) s += '\n';
  }
  return s;
}

// Always writes a 128-byte modulus, so a header meant to load has to say 1024 bits. The default
// tail is the exponent length 0003 followed by 01 00 01. Such a block takes 8 lines: header, five
// of hex, the closing line and an empty one.
std::string block(const std::string& header, const std::string& tail = "00030100 01", uint8_t salt = 0) {
  return header + "\n" + modulus_hex(128, salt) + tail + "\nKESTA_PUBLIC_KEY_END\n\n";
}

// Here loaded counts trusted and pending keys together, and pending is the share of them that went
// to the pending list.
struct pr3_case {
  const char* what;
  std::string text;
  int loaded;
  int pending;
  const char* first_name;  // null: not checked
};

TEST_F(KeyStoreTest, PublicKeyReaderRules) {
  // Different salts give the two keys different moduli.
  const std::string k1 = block("KESTA_PUBLIC_KEY 20 1024 alice", "00030100 01", 0);
  const std::string k2 = block("KESTA_PUBLIC_KEY 20 1024 bob", "00030100 01", 1);
  // Before version 20 the exponent has no length field and takes as many bytes as the modulus, so
  // the second 128 bytes here are the exponent. There is no closing line either: the block is
  // complete once its bytes are read.
  const std::string e10 = "KESTA_PUBLIC_KEY 10 1024 old\n" + modulus_hex(128) + modulus_hex(128, 3) + "\n";
  // A damaged block costs only itself, which is why several cases put a bad block between k1 and
  // k2 and still expect 2. The exponent length may run from 1 to n: 0080 is 128 and loads, 0081 is
  // 129 and does not. Blanks and the signs | : < > _ - may stand between bytes but not within one,
  // and a dot is refused anywhere.
  const pr3_case cases[] = {
      {"one key", k1, 1, 0, "alice"},
      {"two keys", k1 + k2, 2, 0, nullptr},
      {"garbage between blocks", "junk\n" + k1 + "KESTA_PUBLIC_KEY_END\nmore junk\n" + k2, 2, 0, nullptr},
      {"pending prefix", "KESTA_PENDING " + k1, 1, 1, "alice"},
      {"older markers", block("ZUL_PENDING ZUL_PUBLIC_KEY 20 1024 z") + block("ZUL_PUBLIC_KEY 19 1024 y", modulus_hex(128, 5)), 2,
       1, "z"},
      {"version 10 exponent is n bytes", e10, 1, 0, "old"},
      {"version 21 is skipped", block("KESTA_PUBLIC_KEY 21 1024 x") + k1, 1, 0, "alice"},
      {"version 9", block("KESTA_PUBLIC_KEY 9 1024 x"), 0, 0, nullptr},
      {"bits 1023", block("KESTA_PUBLIC_KEY 20 1023 x"), 0, 0, nullptr},
      {"bits 4097", block("KESTA_PUBLIC_KEY 20 4097 x"), 0, 0, nullptr},
      {"exponent length 0 is skipped", k1 + block("KESTA_PUBLIC_KEY 20 1024 x", "0000") + k2, 2, 0, nullptr},
      {"exponent length n + 1 is skipped", k1 + block("KESTA_PUBLIC_KEY 20 1024 x", "0081" + modulus_hex(129)) + k2,
       2, 0, nullptr},
      {"exponent length n", block("KESTA_PUBLIC_KEY 20 1024 x", "0080" + modulus_hex(128)), 1, 0, nullptr},
      {"lower-case digit is skipped", k1 + block("KESTA_PUBLIC_KEY 20 1024 x", "00030100 0f") + k2, 2, 0,
       nullptr},
      {"separator inside a byte", block("KESTA_PUBLIC_KEY 20 1024 x", "00030100 0-1"), 0, 0, nullptr},
      {"separators between bytes", block("KESTA_PUBLIC_KEY 20 1024 x", "|00:03<01>00_01-"), 1, 0, nullptr},
      {"other character between bytes", block("KESTA_PUBLIC_KEY 20 1024 x", "00030100.01"), 0, 0, nullptr},
      {"end of file inside a block", "KESTA_PUBLIC_KEY 20 1024 x\n" + modulus_hex(100), 0, 0, nullptr},
      {"name cut to 15", block("KESTA_PUBLIC_KEY 20 1024 abcdefghijklmnopqrst"), 1, 0, "abcdefghijklmno"},
      {"name trimmed", block("KESTA_PUBLIC_KEY  20  1024   my node \t\r"), 1, 0, "my node"},
      {"header ends after bits", block("KESTA_PUBLIC_KEY 20 1024"), 1, 0, ""},
      {"end marker is no header", "KESTA_PUBLIC_KEY_END 20 1024 x\n" + modulus_hex(128) + "000301000 1\n" + k1, 1,
       0, "alice"},
  };
  for (const pr3_case& c : cases) {
    SCOPED_TRACE(c.what);
    // PkLoad appends to the lists, so keys of the previous case would spoil the counts.
    clear_public_keys(ctx_);
    write_file("keys.pr3", c.text);
    int n = PkLoad(ctx_, path("keys.pr3").c_str());
    EXPECT_EQ(n, c.loaded);
    EXPECT_EQ(int(ctx_.trusted_keys.size() + ctx_.pending_keys.size()), c.loaded);
    EXPECT_EQ(int(ctx_.pending_keys.size()), c.pending);
    if (c.first_name) {
      // If a case has a pending key, its name is the one checked. In "older markers" that is z,
      // while the trusted y is covered by the counts only.
      const auto& list = c.pending ? ctx_.pending_keys : ctx_.trusted_keys;
      ASSERT_FALSE(list.empty());
      EXPECT_STREQ(list[0]->name, c.first_name);
    }
  }
}

// Each damaged block is named by its place among the headers and the line
// of its header, however the damage ends the hex stream; the search for the
// next header starts on the line after the damaged one.
TEST(PublicKeyFile, DamagedBlocksAreSkippedAndPlaced) {
  const std::string k1 = block("KESTA_PUBLIC_KEY 20 1024 alice", "00030100 01", 0);  // 8 lines
  const std::string k2 = block("KESTA_PUBLIC_KEY 20 1024 bob", "00030100 01", 1);
  // Cut short right before the next header, without a closing line.
  const std::string cut = "KESTA_PUBLIC_KEY 20 1024 cut\n" + modulus_hex(40) + "\n";
  // The header itself is refused, as 999 is below 1024 bits, yet the block still takes a number in
  // the count.
  const std::string bad_bits = "KESTA_PENDING KESTA_PUBLIC_KEY 20 999 x\n";
  // Both copies of cut end too early, but in different ways: the first runs into the next header,
  // the last into the end of the text.
  const std::string text = k1 + cut + bad_bits + "junk\n" + k2 + cut;
  std::vector<public_key_block> got;
  std::vector<public_key_damage> damaged;
  EXPECT_EQ(parse_public_keys(text, got, &damaged), PK_PARSE_DAMAGED);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_STREQ(got[0].entry.name, "alice");
  EXPECT_STREQ(got[1].entry.name, "bob");
  ASSERT_EQ(damaged.size(), 3u);
  const size_t cut_lines = 3;  // header, 30 bytes, 10 bytes
  const size_t want[3][2] = {{2, 9}, {3, 9 + cut_lines}, {5, 9 + cut_lines + 2 + 8}};
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(damaged[i].block, want[i][0]) << i;
    EXPECT_EQ(damaged[i].line, want[i][1]) << i;
  }
  // The list of damaged blocks is optional, and undamaged text ends with PK_PARSE_END.
  std::vector<public_key_block> clean;
  EXPECT_EQ(parse_public_keys(k1 + k2, clean, nullptr), PK_PARSE_END);
}

TEST_F(KeyStoreTest, PublicKeyFieldsAndHash) {
  write_file("keys.pr3", block("KESTA_PUBLIC_KEY 20 1024 alice", "0003 41-42 43"));
  ASSERT_EQ(PkLoad(ctx_, path("keys.pr3").c_str()), 1);
  const public_key_entry& e = *ctx_.trusted_keys[0];
  EXPECT_EQ(e.key.bits, 1024u);
  // 1024 bits are 128 bytes, so the modulus starts at 512 - 128 = 384 and the bytes before it stay
  // zero.
  for (size_t i = 0; i < 384; i++) ASSERT_EQ(e.key.modulus[i], 0) << i;
  EXPECT_EQ(e.key.modulus[384], 0x80);
  EXPECT_EQ(e.key.modulus[511], 0x80 | 127);
  // "41-42" is two bytes: the exponent is 41 42 43, right-aligned.
  EXPECT_EQ(e.key.exponent[508], 0);
  EXPECT_EQ(e.key.exponent[509], 0x41);
  EXPECT_EQ(e.key.exponent[510], 0x42);
  EXPECT_EQ(e.key.exponent[511], 0x43);
  // Hashes both fields at their full 512 bytes, the same rule as for the own key, so hashes of own
  // and listed keys can be compared. Name and bits have no part in it.
  uint8_t fields[1024];
  std::memcpy(fields, e.key.modulus, 512);
  std::memcpy(fields + 512, e.key.exponent, 512);
  uint8_t expect[20];
  sha1(fields, sizeof fields, expect);
  EXPECT_EQ(std::memcmp(e.key_hash, expect, 20), 0);
  ASSERT_FALSE(lines_.empty());
  EXPECT_EQ(lines_.back().level, 5);
  EXPECT_EQ(lines_.back().text, "PkLoad: 0001 P0 " + hex_string(expect, 20) + " alice");
}

TEST_F(KeyStoreTest, DefaultPathAndMissingFile) {
  // A null path means the profile's default .pr3 file. That file does not exist yet, and the load
  // simply reports 0 keys.
  EXPECT_EQ(PkLoad(ctx_, nullptr), 0);
  write_file("default.pr3", block("KESTA_PUBLIC_KEY 20 1024 a"));
  EXPECT_EQ(PkLoad(ctx_, nullptr), 1);
  // Loading again appends; duplicates are not the reader's business.
  EXPECT_EQ(PkLoad(ctx_, nullptr), 1);
  EXPECT_EQ(ctx_.trusted_keys.size(), 2u);
}

// Builds an entry as the reader would leave it, so the two can be compared byte by byte. The
// exponent is given big-endian and must not be longer than 512 bytes, or the copy would start
// before its array.
public_key_entry make_entry(uint32_t bits, uint8_t salt, const char* name, std::vector<uint8_t> exponent = {1, 0, 1}) {
  public_key_entry e{};
  e.key.bits = bits;
  size_t n = (bits + 7) / 8;
  for (size_t i = 512 - n; i < 512; i++) e.key.modulus[i] = uint8_t(i * 7 + salt);
  // Sets the top bit of the first byte used, so the modulus never starts with a zero byte.
  e.key.modulus[512 - n] |= 0x80;
  std::memcpy(e.key.exponent + 512 - exponent.size(), exponent.data(), exponent.size());
  // Copies at most 15 characters, the length the reader cuts names to; the zeroed entry supplies
  // the terminator.
  std::strncpy(e.name, name, 15);
  // Has to come after the modulus and exponent are filled in, since it is computed from them.
  key_hash(e.key, e.key_hash);
  return e;
}

// The list owns its own heap copy, so the entry passed in may be a temporary.
void add(std::vector<std::unique_ptr<public_key_entry>>& list, const public_key_entry& e) {
  list.push_back(std::make_unique<public_key_entry>(e));
}

TEST_F(KeyStoreTest, SaveWritesVersion20Golden) {
  // Filled before the trusted list, and still expected second in the file.
  add(ctx_.pending_keys, make_entry(1024, 2, "later"));
  add(ctx_.trusted_keys, make_entry(1024, 1, ""));
  ASSERT_TRUE(save_public_keys(ctx_));
  std::string text = read_file("default.pr3");

  // Trusted first; an empty name is written as "unknown"; 30 bytes a line
  // with the count running on through length and exponent: 128 + 2 + 3
  // bytes = four full lines and 13 bytes, the last holding 00 03 01 00 01.
  std::string expect;
  for (const public_key_entry& e : {make_entry(1024, 1, ""), make_entry(1024, 2, "later")}) {
    expect += std::string(e.name[0] ? "KESTA_PENDING KESTA_PUBLIC_KEY 20 1024 later\n"
                                    : "KESTA_PUBLIC_KEY 20 1024 unknown\n");
    // Skips the 384 padding bytes, then adds the exponent length 0003 and the bytes 01 00 01.
    std::string hex = hex_string(e.key.modulus + 384, 128) + "000301" "0001";
    // Sixty digits are 30 bytes. The break goes only between lines, because the closing text below
    // starts with its own.
    for (size_t i = 0; i < hex.size(); i += 60) expect += hex.substr(i, 60) + (i + 60 < hex.size() ? "\n" : "");
    expect += "\nKESTA_PUBLIC_KEY_END\n\n";
  }
  EXPECT_EQ(text, expect);
}

TEST_F(KeyStoreTest, SaveAndLoadRoundTrip) {
  add(ctx_.trusted_keys, make_entry(1024, 1, "a"));
  // The largest case: a 512-byte exponent, as long as the modulus, and a name of exactly 15
  // characters. The 1031-bit key below it rounds up to 129 bytes.
  add(ctx_.trusted_keys, make_entry(4096, 2, "fifteen-chars-x", std::vector<uint8_t>(512, 0xFF)));
  add(ctx_.trusted_keys, make_entry(1031, 3, "odd bits", {3}));
  add(ctx_.pending_keys, make_entry(2048, 4, "p"));
  ASSERT_TRUE(save_public_keys(ctx_));
  // A second context starts with empty lists, so what it holds can only come from the saved file.
  crypto_context other(clock_);
  other.profile_base = ctx_.profile_base;
  EXPECT_EQ(PkLoad(other, nullptr), 4);
  ASSERT_EQ(other.trusted_keys.size(), 3u);
  ASSERT_EQ(other.pending_keys.size(), 1u);
  // The comparison includes key_hash, which the file does not contain, so the load must have
  // computed it again. Order within the list has to survive as well.
  for (size_t i = 0; i < 3; i++)
    EXPECT_EQ(std::memcmp(other.trusted_keys[i].get(), ctx_.trusted_keys[i].get(), sizeof(public_key_entry)), 0) << i;
  EXPECT_EQ(std::memcmp(other.pending_keys[0].get(), ctx_.pending_keys[0].get(), sizeof(public_key_entry)), 0);
}

// Entries the reader would refuse are left out so they cannot end the next
// load early; a line break in a name cannot split the header.
TEST_F(KeyStoreTest, SaveKeepsTheFileLoadable) {
  add(ctx_.trusted_keys, make_entry(1024, 1, "first"));
  public_key_entry none = make_entry(1024, 2, "nobits");
  none.key.bits = 0;
  add(ctx_.trusted_keys, none);
  // An exponent of value zero is left out just like the entry without bits. Of five entries three
  // are written, and the save still counts as a success.
  add(ctx_.trusted_keys, make_entry(1024, 3, "zero exp", {0}));
  add(ctx_.trusted_keys, make_entry(1024, 4, "a\nKESTA_PUBLIC"));
  add(ctx_.pending_keys, make_entry(1024, 5, "last"));
  ASSERT_TRUE(save_public_keys(ctx_));
  crypto_context other(clock_);
  other.profile_base = ctx_.profile_base;
  EXPECT_EQ(PkLoad(other, nullptr), 3);
  ASSERT_EQ(other.trusted_keys.size(), 2u);
  // The line break became a question mark, so the name stays on the header line and the rest of it
  // cannot be taken for a marker.
  EXPECT_STREQ(other.trusted_keys[1]->name, "a?KESTA_PUBLIC");
  EXPECT_STREQ(other.pending_keys[0]->name, "last");
}

TEST_F(KeyStoreTest, SaveFailureKeepsOldFileAndSaysWhy) {
  // The directory "missing" is not created, so opening the file for writing fails, and the
  // system's error text ends up in the message.
  ctx_.profile_base = (dir_ / "missing" / "default").string();
  add(ctx_.trusted_keys, make_entry(1024, 1, "a"));
  EXPECT_FALSE(save_public_keys(ctx_));
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].level, 3);
  EXPECT_EQ(lines_[0].text,
            "save_public_keys: cannot write " + ctx_.profile_base + ".pr3: No such file or directory");

  // A good save leaves no temporary file behind.
  ctx_.profile_base = (dir_ / "default").string();
  ASSERT_TRUE(save_public_keys(ctx_));
  int files = 0;
  // Adds 1 for each regular file; the saved default.pr3 should be the only one.
  for (const auto& e : fs::directory_iterator(dir_)) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

// ---------------------------------------------------------------- lookups

class LookupTest : public KeyStoreTest {
 protected:
  // Provides each kind of key the lookups tell apart: trusted with a name, trusted without one,
  // pending, and the own key. Tests refer to them by their index in the lists.
  void SetUp() override {
    KeyStoreTest::SetUp();
    add(ctx_.trusted_keys, make_entry(1024, 1, "alice"));
    add(ctx_.trusted_keys, make_entry(1024, 2, ""));
    add(ctx_.pending_keys, make_entry(1024, 3, "carol"));
    own_ = pattern_key(2048, 4);
    ctx_.own_private_key = own_;
    // No key is loaded from a file here, so the own hash must be set by hand to match the key.
    private_key_hash(own_, ctx_.own_key_hash);
  }
  rsa_private_key own_;
};

TEST_F(LookupTest, IsKeyKnown) {
  // The entry is asked for under another name than the one stored: only the key itself is
  // compared.
  EXPECT_TRUE(is_key_known(ctx_, make_entry(1024, 1, "x").key));
  EXPECT_TRUE(is_key_known(ctx_, make_entry(1024, 3, "x").key));  // pending counts
  // The public half of the own key, which is in neither list, must be recognised too.
  rsa_public_key own{};
  own.bits = 2048;
  std::memcpy(own.modulus, own_.modulus, 512);
  std::memcpy(own.exponent, own_.public_exponent, 512);
  EXPECT_TRUE(is_key_known(ctx_, own));
  rsa_public_key other_bits = make_entry(1024, 1, "x").key;
  // Same modulus and exponent, but another bit count makes it a different key. The next two lines
  // do the same for the exponent and the modulus.
  other_bits.bits = 1023;
  EXPECT_FALSE(is_key_known(ctx_, other_bits));
  EXPECT_FALSE(is_key_known(ctx_, make_entry(1024, 1, "x", {3}).key));
  EXPECT_FALSE(is_key_known(ctx_, make_entry(1024, 9, "x").key));
}

// Null means not found, while an empty string is a trusted key without a name, so callers must not
// treat the two alike. Pending keys are not found here, although is_key_known counts them.
TEST_F(LookupTest, FindKeyByHash) {
  rsa_public_key out{};
  const public_key_entry& alice = *ctx_.trusted_keys[0];
  EXPECT_STREQ(find_key_by_hash(ctx_, alice.key_hash, &out), "alice");
  EXPECT_EQ(std::memcmp(&out, &alice.key, sizeof out), 0);
  EXPECT_STREQ(find_key_by_hash(ctx_, ctx_.trusted_keys[1]->key_hash, nullptr), "");
  EXPECT_EQ(find_key_by_hash(ctx_, ctx_.pending_keys[0]->key_hash, &out), nullptr);

  // Emptied so that the checks below see what this lookup wrote and not alice's key from before.
  out = rsa_public_key{};
  EXPECT_STREQ(find_key_by_hash(ctx_, ctx_.own_key_hash, &out), "(local)");
  EXPECT_EQ(out.bits, 2048u);
  EXPECT_EQ(std::memcmp(out.modulus, own_.modulus, 512), 0);
  EXPECT_EQ(std::memcmp(out.exponent, own_.public_exponent, 512), 0);

  // Without an own key its all-zero hash names nobody.
  ctx_.own_private_key = rsa_private_key{};
  std::memset(ctx_.own_key_hash, 0, 20);
  const uint8_t zero[20] = {};
  EXPECT_EQ(find_key_by_hash(ctx_, zero, &out), nullptr);
}

// The short form shows the first 4 hash bytes and "...", the long form all 20. A name goes in
// front with the hash in parentheses; without a name the hash stands alone. A pending key is shown
// like a stranger, so its name carol does not appear.
TEST_F(LookupTest, DisplayNames) {
  // The 16 bytes not listed are zero, hence the 32 zeros in the expected long name.
  uint8_t stranger[20] = {0xA1, 0xB2, 0xC3, 0xD4};
  struct {
    const char* what;
    const uint8_t* hash;
    std::string short_name, long_name;
  } cases[] = {
      {"named trusted", ctx_.trusted_keys[0]->key_hash,
       "alice (" + hex_string(ctx_.trusted_keys[0]->key_hash, 4) + "...)",
       "alice (" + hex_string(ctx_.trusted_keys[0]->key_hash, 20) + ")"},
      {"unnamed trusted", ctx_.trusted_keys[1]->key_hash, hex_string(ctx_.trusted_keys[1]->key_hash, 4) + "...",
       hex_string(ctx_.trusted_keys[1]->key_hash, 20)},
      {"pending", ctx_.pending_keys[0]->key_hash, hex_string(ctx_.pending_keys[0]->key_hash, 4) + "...",
       hex_string(ctx_.pending_keys[0]->key_hash, 20)},
      {"stranger", stranger, "A1B2C3D4...", "A1B2C3D4" + std::string(32, '0')},
      {"own", ctx_.own_key_hash, "(local) (" + hex_string(ctx_.own_key_hash, 4) + "...)",
       "(local) (" + hex_string(ctx_.own_key_hash, 20) + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string s, l;
    key_display_names(ctx_, c.hash, &s, &l);
    EXPECT_EQ(s, c.short_name);
    EXPECT_EQ(l, c.long_name);
    // Either output may be null when the caller wants only the other one.
    key_display_names(ctx_, c.hash, nullptr, &l);
    key_display_names(ctx_, c.hash, &s, nullptr);
  }
}

TEST_F(LookupTest, ClearFreesBothLists) {
  clear_public_keys(ctx_);
  EXPECT_TRUE(ctx_.trusted_keys.empty());
  EXPECT_TRUE(ctx_.pending_keys.empty());
}

}  // namespace
