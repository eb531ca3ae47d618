// SipHash against the reference example of its authors, and piecewise input against whole input.
#include "core/siphash.h"

#include <gtest/gtest.h>

#include <string>

namespace orvex {
namespace {

TEST(SipHash, MatchesTheReferenceExample) {
  // Key 00 01 .. 0f and the 15-byte message 00 01 .. 0e give a129ca6149be45e5 with SipHash-2-4.
  std::string message;
  for (char byte = 0; byte < 15; ++byte) message.push_back(byte);
  SipHasher24 hasher(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL);
  hasher.write(message);
  EXPECT_EQ(hasher.finish(), 0xa129ca6149be45e5ULL);
}

TEST(SipHash, PiecesHashLikeTheWhole) {
  const std::string text = "https://api.orvex.dev/\xff" "a-key-of-some-length\xff";
  for (size_t cut : {0u, 1u, 7u, 8u, 9u, 23u}) {
    SipHasher13 whole(0, 0), pieces(0, 0);
    whole.write(text);
    pieces.write(std::string_view(text).substr(0, cut));
    pieces.write(std::string_view(text).substr(cut));
    EXPECT_EQ(whole.finish(), pieces.finish()) << cut;
  }
  SipHasher13 a(0, 0), b(0, 0);
  a.write("x");
  b.write("y");
  EXPECT_NE(a.finish(), b.finish());
}

}  // namespace
}  // namespace orvex
