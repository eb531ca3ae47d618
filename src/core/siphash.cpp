/*
 * Mixes a byte stream into four 64-bit words and folds them into one hash. Bytes gather in a
 * little-endian tail; each full eight go through compress with C rounds, and finish compresses the
 * rest, runs D more rounds and xors the words together. Finishing changes the state, so a second
 * call would not give the same hash.
 */
#include "core/siphash.h"

#include <bit>

namespace orvex {

namespace {

// Holds references, so round() changes the hasher's own words and sees the xors that compress
// makes around it.
struct State {
  std::uint64_t& v0;
  std::uint64_t& v1;
  std::uint64_t& v2;
  std::uint64_t& v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
};

}  // namespace

template <int C, int D>
SipHasher<C, D>::SipHasher(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

template <int C, int D>
void SipHasher<C, D>::compress(std::uint64_t word, int rounds) {
  State s{v0_, v1_, v2_, v3_};
  v3_ ^= word;
  for (int i = 0; i < rounds; ++i) s.round();
  v0_ ^= word;
}

template <int C, int D>
void SipHasher<C, D>::write(std::string_view bytes) {
  for (unsigned char byte : bytes) {
    // After "abc" the tail is 0x636261 with size 3, and finish compresses 0x0300000000636261.
    tail_ |= static_cast<std::uint64_t>(byte) << (8 * tail_size_);
    if (++tail_size_ == 8) {
      compress(tail_, C);
      tail_ = 0;
      tail_size_ = 0;
    }
  }
  length_ += bytes.size();
}

template <int C, int D>
std::uint64_t SipHasher<C, D>::finish() {
  // The last word carries the remaining bytes and the length's low byte in its top byte.
  compress(tail_ | ((length_ & 0xff) << 56), C);
  v2_ ^= 0xff;
  State s{v0_, v1_, v2_, v3_};
  for (int i = 0; i < D; ++i) s.round();
  return v0_ ^ v1_ ^ v2_ ^ v3_;
}

template class SipHasher<1, 3>;
template class SipHasher<2, 4>;

}  // namespace orvex
