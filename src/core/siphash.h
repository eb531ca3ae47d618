// SipHash, the keyed 64-bit hash of Aumasson and Bernstein, with its round counts as template
// parameters: SipHash-2-4 is the standard strength, SipHash-1-3 the faster variant used for
// in-memory keys. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace orvex {

/// An incremental SipHash-C-D over a 128-bit key (k0, k1). Feeding the message in pieces gives
/// the same value as feeding it at once.
template <int C, int D>
class SipHasher {
 public:
  SipHasher(std::uint64_t k0, std::uint64_t k1);

  void write(std::string_view bytes);
  /// The hash of everything written so far. The hasher cannot be written to afterwards.
  std::uint64_t finish();

 private:
  void compress(std::uint64_t word, int rounds);

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;     // bytes not yet making a whole word, little-endian
  unsigned tail_size_ = 0;     // 0..7
  std::uint64_t length_ = 0;   // total bytes written
};

extern template class SipHasher<1, 3>;
extern template class SipHasher<2, 4>;

using SipHasher13 = SipHasher<1, 3>;
using SipHasher24 = SipHasher<2, 4>;

}  // namespace orvex
