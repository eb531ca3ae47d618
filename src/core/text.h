// UTF-8 text helpers shared by every area: Unicode white-space trimming, validation and lossy
// decoding of outside bytes, counting and cutting by Unicode scalar values (never inside a
// character), ASCII case folding and terminal display width.
//
// TextRedactor takes a set of keys out of texts in one pass, whole or as they stream past.
//
// Functions that take text accept any bytes. Where bytes are not valid UTF-8, each maximal
// ill-formed subpart (the Unicode and WHATWG practice) counts as one unit, the same unit that
// utf8_lossy replaces with one U+FFFD. All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvex {

inline constexpr char32_t kReplacementCharacter = U'\uFFFD';

/// One unit decoded from UTF-8 bytes: a scalar value, or U+FFFD for an ill-formed subpart.
struct Utf8Unit {
  char32_t scalar;
  std::size_t length;  ///< bytes consumed, at least 1
  bool valid;
};

/// Decodes the unit starting at byte `pos` (which must be < text.size()).
Utf8Unit decode_utf8(std::string_view text, std::size_t pos);

/// Appends the UTF-8 encoding of `scalar`; surrogates and values above U+10FFFF become U+FFFD.
void append_utf8(std::string& out, char32_t scalar);

/// True when `bytes` is well-formed UTF-8 (no surrogates, no overlong forms, at most U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

/// `bytes` with every maximal ill-formed subpart replaced by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

/// True for the characters of Unicode's White_Space property (ASCII blanks and controls
/// U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
/// U+205F, U+3000).
bool is_white_space(char32_t c);

/// `text` without leading and/or trailing White_Space characters.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

/// True when `text` is empty or holds only White_Space characters.
bool is_blank(std::string_view text);

/// The maximal runs of characters that are not White_Space, in order.
std::vector<std::string_view> split_white_space(std::string_view text);

/// The number of scalar values (units, for ill-formed bytes) in `text`.
std::size_t scalar_count(std::string_view text);

/// The longest prefix of `text` holding at most `count` scalar values.
std::string_view take_scalars(std::string_view text, std::size_t count);

/// The longest prefix of `text` of at most `max_bytes` bytes that ends between two units.
std::string_view take_bytes(std::string_view text, std::size_t max_bytes);

/// `text` with the ASCII letters A-Z mapped to a-z (or a-z to A-Z); other bytes unchanged.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
/// True when `a` and `b` are equal once ASCII letters are folded.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);
/// `text` with every scalar mapped to its Unicode lower-case form (simple case mapping); an
/// ill-formed unit becomes U+FFFD.
std::string unicode_lower(std::string_view text);
/// The full upper-case form of `c` as UTF-8: Unicode's special casing where a character becomes
/// several ("ß" gives "SS", "ﬁ" gives "FI"), else its simple upper-case mapping.
std::string unicode_upper_full(char32_t c);

/// Columns a terminal uses for `c`: 2 for East Asian wide and full-width characters, 0 for
/// combining marks and controls, else 1.
int char_width(char32_t c);
/// The sum of char_width over the scalars of `text` (an ill-formed unit counts as U+FFFD).
std::size_t display_width(std::string_view text);

/// Replaces every occurrence of any of a set of keys in a text by a marker, in one pass over the
/// text however many keys there are and however often they occur. Every byte that lies inside an
/// occurrence of some key is hidden: occurrences that share bytes (keys that overlap, a key inside
/// another) become one marker together, occurrences that only touch get a marker each. Empty
/// keys are ignored. Immutable once built and safe to share between threads.
class TextRedactor {
 public:
  explicit TextRedactor(const std::vector<std::string>& keys, std::string marker = "[redacted]");

  /// `text` with the keys replaced.
  std::string redact(std::string_view text) const;
  /// The longest key in bytes (0 without keys).
  std::size_t longest() const { return longest_; }

  /// One text that arrives in pieces. What the pieces give, put together, is exactly what redact
  /// gives for the whole text, wherever the pieces are cut; a piece gives all it can already
  /// decide, holding back only the bytes at its end that begin some key (so a line ends whole
  /// unless a key holds a line feed). The redactor must outlive the stream. One thread at a time.
  class Stream {
   public:
    explicit Stream(const TextRedactor& redactor) : redactor_(&redactor) {}
    /// Appends to `out` what the text up to the end of `piece` has decided.
    void feed(std::string_view piece, std::string& out);
    /// Appends the rest at the end of the text; the stream then starts a new text.
    void finish(std::string& out);

   private:
    struct Run {
      std::uint64_t start;
      std::uint64_t end;  // inclusive
    };
    void cover(std::uint64_t start, std::uint64_t end);
    void settle(std::uint64_t safe, std::string_view piece, std::uint64_t piece_at, std::string& out);
    void emit(std::uint64_t from, std::uint64_t to, std::string_view piece, std::uint64_t piece_at,
              std::string& out) const;

    const TextRedactor* redactor_;
    std::int32_t state_ = 0;
    std::uint64_t consumed_ = 0;  // bytes fed so far
    std::uint64_t base_ = 0;      // the first byte neither given out nor hidden
    std::string held_;            // the bytes from base_ that earlier pieces left undecided
    std::vector<Run> runs_;       // hidden stretches whose marker is not given out yet, in order
    std::size_t first_run_ = 0;
    bool open_ = false;            // whether the last marker given out can still grow
    std::uint64_t open_end_ = 0;   // the last byte it hides
  };

 private:
  // A key automaton: each state is a prefix of some key; `fail` leads to the state of its longest
  // proper suffix that is a prefix too, `hit` is the longest key ending there (0 for none).
  struct State {
    std::int32_t fail = 0;
    std::uint32_t depth = 0;
    std::uint32_t hit = 0;
    std::uint32_t first_edge = 0;
    std::uint32_t edges = 0;
  };
  struct Edge {
    unsigned char byte;
    std::int32_t to;
  };
  std::int32_t step(std::int32_t state, unsigned char byte) const;

  std::vector<State> states_;
  std::vector<Edge> edges_;
  std::vector<std::int32_t> from_root_;  // 256 entries: the state after each byte from the root
  std::string marker_;
  std::size_t longest_ = 0;
};

}  // namespace orvex
