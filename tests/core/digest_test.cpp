/*
 * Checks SHA-256, HMAC, hex and Base64 against known vectors, and checks the other forms of a
 * result against the one so pinned. Inputs with NUL bytes are built with an explicit length, since
 * a plain literal would end at the first NUL. Bad input has to throw an Error, and for Base64 the
 * exact reason and offset are compared too.
 */
#include "core/digest.h"

#include <fstream>

#include <gtest/gtest.h>

#include "core/error.h"
#include "core/ids.h"
#include "support/temp_dir.h"

namespace orvex {
namespace {

TEST(Digest, Sha256KnownVectorsAndForms) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_prefixed("abc"), "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256("abc").size(), 32u);
  EXPECT_EQ(hex_encode(sha256("abc")), sha256_hex("abc"));

  // Splitting the input, even with an empty piece, must give the digest of the whole.
  Sha256 pieces;
  pieces.update("a");
  pieces.update("");
  pieces.update("bc");
  EXPECT_EQ(pieces.finish_hex(), sha256_hex("abc"));

  EXPECT_TRUE(is_sha256_hex(sha256_hex("x")));
  // Only lowercase digits count as the hex form; the next check drops one digit and so has 63.
  EXPECT_FALSE(is_sha256_hex("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"));
  EXPECT_FALSE(is_sha256_hex(sha256_hex("x").substr(1)));
}

TEST(Digest, FileDigestIsStreamedOverEveryByte) {
  test::TempDir dir;
  // Larger than the read buffer and not a multiple of it, with NUL bytes inside.
  std::string content;
  // Byte values run from 0 to 250 and start over, so NUL comes at offsets 0, 251, 502 and so on.
  // Neighbouring blocks of a power-of-two size differ, so reading one twice in place of the next
  // would change the digest.
  for (int i = 0; i < 200'003; ++i) content += static_cast<char>(i % 251);
  // The temporary stream is closed at the end of the statement, so the bytes are in the file
  // before it is hashed.
  std::ofstream(dir / "big", std::ios::binary) << content;
  std::ofstream(dir / "empty", std::ios::binary);

  EXPECT_EQ(sha256_file_hex(dir / "big"), sha256_hex(content));
  EXPECT_EQ(sha256_file_prefixed(dir / "empty"), "sha256:" + sha256_hex(""));
  EXPECT_THROW(sha256_file_hex(dir / "missing"), Error);
  // Linux lets a folder be opened for reading and fails only the read, which must not pass for the
  // end of an empty file.
  EXPECT_THROW(sha256_file_hex(dir.path()), Error);
}

TEST(Digest, HmacSha256KnownVectors) {
  // RFC 4231 test cases 1 and 2.
  EXPECT_EQ(hmac_sha256_hex(std::string(20, '\x0b'), "Hi There"),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hmac_sha256("Jefe", "what do ya want for nothing?").size(), 32u);
  EXPECT_EQ(hmac_sha256_hex("", "").size(), 64u);
}

TEST(Digest, HexDecodingIsStrict) {
  EXPECT_EQ(hex_decode("00ff7Fa0"), std::string("\x00\xff\x7f\xa0", 4));
  EXPECT_EQ(hex_decode(""), "");
  // The first text has an odd length; the other two are even and fail on a character that is no
  // hex digit.
  EXPECT_THROW(hex_decode("abc"), Error);
  EXPECT_THROW(hex_decode("zz"), Error);
  EXPECT_THROW(hex_decode("0 "), Error);
}

TEST(Digest, ConstantTimeEquality) {
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_TRUE(constant_time_equal("token-1", "token-1"));
  EXPECT_FALSE(constant_time_equal("token-1", "token-2"));
  EXPECT_FALSE(constant_time_equal("token", "token-1"));
  // The strings differ only after the NUL, so a comparison that stopped there would call them
  // equal.
  EXPECT_FALSE(constant_time_equal(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST(Base64, EncodesTheRfcVectorsInEveryForm) {
  struct Case {
    const char* bytes;
    const char* padded;
  };
  // RFC 4648 section 10.
  const Case cases[] = {{"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
                        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const Case& c : cases) {
    std::string unpadded = c.padded;
    std::erase(unpadded, '=');
    EXPECT_EQ(base64_encode(c.bytes), c.padded);
    EXPECT_EQ(base64_encode(c.bytes, Base64::StandardNoPad), unpadded);
    EXPECT_EQ(base64_decode(c.padded), c.bytes);
    // None of these texts holds + or /, so the standard and URL-safe alphabets spell them alike.
    EXPECT_EQ(base64_decode(unpadded, Base64::UrlSafeNoPad), c.bytes);
  }
  // The 24 bits split into the values 62, 63, 62, 63, which are the two symbols where the
  // alphabets differ. The first two bytes alone give 62, 63 and 60, hence the final 8.
  const std::string high("\xfb\xff\xbf", 3);
  EXPECT_EQ(base64_encode(high), "+/+/");
  EXPECT_EQ(base64_encode(high, Base64::UrlSafe), "-_-_");
  EXPECT_EQ(base64_encode(high.substr(0, 2), Base64::UrlSafe), "-_8=");
  EXPECT_EQ(base64_encode(high.substr(0, 2), Base64::UrlSafeNoPad), "-_8");
}

TEST(Base64, RoundTripsRandomBytesInEveryForm) {
  for (const Base64 form : {Base64::Standard, Base64::StandardNoPad, Base64::UrlSafe, Base64::UrlSafeNoPad}) {
    // Lengths 0 to 39 cover every remainder modulo 3, and with it two, one and no padding
    // characters.
    for (std::size_t length = 0; length < 40; ++length) {
      const std::string bytes = random_bytes(length);
      EXPECT_EQ(base64_decode(base64_encode(bytes, form), form), bytes);
    }
  }
}

TEST(Base64, StrictDecoderRefusesEveryNonCanonicalText) {
  struct Case {
    const char* text;
    Base64 form;
    const char* reason;
  };
  // The length is checked before the symbols, so the text with a newline fails as length 5. In
  // `Zh==` the h is 33, binary 100001, and its low four bits belong to no byte; g is 32 and leaves
  // them zero. In `Zm9=` the same holds for the low two bits of 9, which is 61. Five unpadded
  // symbols leave one over, whose 6 bits are less than a byte.
  const Case cases[] = {
      {"Zg", Base64::Standard, "length 2 is not a multiple of 4"},
      {"Zg=", Base64::Standard, "length 3 is not a multiple of 4"},
      {"Z===", Base64::Standard, "misplaced padding at offset 1"},
      {"====", Base64::Standard, "misplaced padding at offset 0"},
      {"Zg==Zg==", Base64::Standard, "misplaced padding at offset 2"},
      {"Zh==", Base64::Standard, "the last symbol has non-zero unused bits"},
      {"Zm9=", Base64::Standard, "the last symbol has non-zero unused bits"},
      {"Zm9v\n", Base64::Standard, "length 5 is not a multiple of 4"},
      {"Zm 9", Base64::Standard, "byte 0x20 at offset 2 is not in the alphabet"},
      {"-_8=", Base64::Standard, "byte 0x2d at offset 0 is not in the alphabet"},
      {"+/8=", Base64::UrlSafe, "byte 0x2b at offset 0 is not in the alphabet"},
      {"Zg==", Base64::StandardNoPad, "unexpected padding at offset 2"},
      {"-_8=", Base64::UrlSafeNoPad, "unexpected padding at offset 3"},
      {"Zm9vY", Base64::UrlSafeNoPad, "length 5 cannot hold whole bytes"},
      {"Zh", Base64::StandardNoPad, "the last symbol has non-zero unused bits"},
  };
  for (const Case& c : cases) {
    try {
      base64_decode(c.text, c.form);
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), std::string("invalid base64: ") + c.reason) << c.text;
    }
  }
  EXPECT_EQ(base64_decode("-_8", Base64::UrlSafeNoPad), "\xfb\xff");
}

}  // namespace
}  // namespace orvex
