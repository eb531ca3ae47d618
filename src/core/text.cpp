/*
 * Decodes, checks, trims, cuts and measures UTF-8 text, changes its case, and replaces keys in it
 * by a marker. Walks by character go through decode_utf8, which reads one character or one
 * malformed stretch and advances by at least a byte. TextRedactor builds an Aho-Corasick automaton
 * from its keys, which step then moves one byte at a time. A Stream carries the state across
 * pieces: cover notes the bytes a key fills, settle gives out what no later key can reach, emit
 * copies it, and finish flushes the rest.
 */
#include "core/text.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>

#include <utf8proc.h>

namespace orvex {
namespace {

char ascii_to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_to_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Length in bytes of the White_Space character ending exactly at the end of `text`, or 0.
std::size_t trailing_white_space_length(std::string_view text) {
  // Three bytes are enough, as the highest White_Space character is U+3000. For its bytes E3 80 80
  // the tries at lengths 1 and 2 start on a continuation byte and fail, and the third decodes all
  // three. A four-byte character at the end fails all tries and gives 0.
  for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
    const Utf8Unit unit = decode_utf8(text, text.size() - length);
    if (unit.valid && unit.length == length) return is_white_space(unit.scalar) ? length : 0;
  }
  return 0;
}

}  // namespace

// Needs pos < text.size(). A malformed stretch gives U+FFFD with valid false and the number of
// bytes it covers, at least 1, so a loop that adds the length to its position comes to an end.
Utf8Unit decode_utf8(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<std::uint8_t>(text[pos]);
  if (lead < 0x80) return {lead, 1, true};

  // Well-formed sequences as Unicode tabulates them; the bounds of the second byte depend on the
  // lead byte so that overlong forms, surrogates and values above U+10FFFF are refused.
  int continuation = 0;
  char32_t scalar = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuation = 1;
    scalar = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuation = 2;
    scalar = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuation = 3;
    scalar = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // A continuation byte without a lead, or one of C0, C1 and F5 to FF, which begin no
    // well-formed sequence.
    return {kReplacementCharacter, 1, false};
  }

  std::size_t length = 1;
  for (int i = 0; i < continuation; ++i) {
    // The bytes accepted so far are a maximal subpart: one replacement covers them.
    if (pos + length >= text.size()) return {kReplacementCharacter, length, false};
    const auto byte = static_cast<std::uint8_t>(text[pos + length]);
    // The refused byte is not counted, so decoding resumes on it. ED A0 80, a surrogate, stops at
    // A0 with length 1; A0 and 80 then fail on their own, three replacements in all.
    if (byte < low || byte > high) return {kReplacementCharacter, length, false};
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    scalar = (scalar << 6) | (byte & 0x3F);
    ++length;
    // Only the second byte has narrowed bounds; later ones may be anything from 80 to BF.
    low = 0x80;
    high = 0xBF;
  }
  return {scalar, length, true};
}

// A surrogate or a value above U+10FFFF is written as U+FFFD, so what is appended is well-formed
// whatever the caller passes.
void append_utf8(std::string& out, char32_t scalar) {
  if ((scalar >= 0xD800 && scalar <= 0xDFFF) || scalar > 0x10FFFF) scalar = kReplacementCharacter;
  if (scalar < 0x80) {
    out += static_cast<char>(scalar);
  } else if (scalar < 0x800) {
    out += static_cast<char>(0xC0 | (scalar >> 6));
    out += static_cast<char>(0x80 | (scalar & 0x3F));
  } else if (scalar < 0x10000) {
    out += static_cast<char>(0xE0 | (scalar >> 12));
    out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (scalar & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (scalar >> 18));
    out += static_cast<char>(0x80 | ((scalar >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (scalar & 0x3F));
  }
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Utf8Unit unit = decode_utf8(bytes, pos);
    if (!unit.valid) return false;
    pos += unit.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  // Only a first guess: a replacement takes three bytes, so one stray byte makes the output
  // longer. F0 9F 41 becomes a single U+FFFD and then "A", since F0 9F is one stretch.
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Utf8Unit unit = decode_utf8(bytes, pos);
    if (unit.valid) {
      out.append(bytes.substr(pos, unit.length));
    } else {
      append_utf8(out, kReplacementCharacter);
    }
    pos += unit.length;
  }
  return out;
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // U+2000 to U+200A are spaces of various widths; the zero width space U+200B just after them
      // is not White_Space.
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The result is a view into `text`, so it lives no longer than the bytes behind it. A malformed
// byte is not white space and ends the trim.
std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Utf8Unit unit = decode_utf8(text, pos);
    if (!unit.valid || !is_white_space(unit.scalar)) break;
    pos += unit.length;
  }
  return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
  // Takes one character off per turn; the length is 0, which ends the loop, at a character that is
  // not white space, at malformed bytes and on empty text.
  while (const std::size_t length = trailing_white_space_length(text)) {
    text.remove_suffix(length);
  }
  return text;
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

bool is_blank(std::string_view text) { return trim_start(text).empty(); }

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  // npos means that the walk is between words. A run of spaces therefore yields no empty words,
  // and malformed bytes belong to a word: "  a  b" gives "a" and "b".
  std::size_t word_start = std::string_view::npos;
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Unit unit = decode_utf8(text, pos);
    const bool space = unit.valid && is_white_space(unit.scalar);
    if (space && word_start != std::string_view::npos) {
      words.push_back(text.substr(word_start, pos - word_start));
      word_start = std::string_view::npos;
    } else if (!space && word_start == std::string_view::npos) {
      word_start = pos;
    }
    pos += unit.length;
  }
  // The last word has no space after it to close it.
  if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
  return words;
}

// A malformed stretch counts as one, so the count equals that of the characters in
// utf8_lossy(text).
std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) pos += decode_utf8(text, pos).length;
  return count;
}

std::string_view take_scalars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  // Stops at a character boundary; a count beyond the end returns the whole text.
  for (std::size_t taken = 0; taken < count && pos < text.size(); ++taken) {
    pos += decode_utf8(text, pos).length;
  }
  return text.substr(0, pos);
}

std::string_view take_bytes(std::string_view text, std::size_t max_bytes) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t next = pos + decode_utf8(text, pos).length;
    // A character that does not fit whole is left out: "a" followed by the three bytes of U+20AC,
    // cut to 3 bytes, gives "a".
    if (next > max_bytes) break;
    pos = next;
  }
  return text.substr(0, pos);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // Bytes of multi-byte characters lie outside A to Z, so UTF-8 stays intact.
  for (char& c : out) c = ascii_to_lower(c);
  return out;
}

// Maps character by character without regard to its neighbours, so a capital sigma at the end of a
// word gets no final form. Malformed stretches come out as U+FFFD, and the length in bytes may
// change.
std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    Utf8Unit unit = decode_utf8(text, pos);
    append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(unit.scalar))));
    pos += unit.length;
  }
  return out;
}

namespace {

// Characters whose upper-case form is more than one character (Unicode's unconditional special
// casing), by code point.
struct MultiUpper {
  char32_t c;
  // Shorter forms leave the rest zero, which unicode_upper_full skips.
  char32_t upper[3];
};
// Rows must stay in ascending order of c: the lookup is a binary search and could miss a row out
// of place.
constexpr MultiUpper kMultiUpper[] = {
    {0x00DF, {0x0053, 0x0053}},
    {0x0149, {0x02BC, 0x004E}},
    {0x01F0, {0x004A, 0x030C}},
    {0x0390, {0x0399, 0x0308, 0x0301}},
    {0x03B0, {0x03A5, 0x0308, 0x0301}},
    {0x0587, {0x0535, 0x0552}},
    {0x1E96, {0x0048, 0x0331}},
    {0x1E97, {0x0054, 0x0308}},
    {0x1E98, {0x0057, 0x030A}},
    {0x1E99, {0x0059, 0x030A}},
    {0x1E9A, {0x0041, 0x02BE}},
    {0x1F50, {0x03A5, 0x0313}},
    {0x1F52, {0x03A5, 0x0313, 0x0300}},
    {0x1F54, {0x03A5, 0x0313, 0x0301}},
    {0x1F56, {0x03A5, 0x0313, 0x0342}},
    {0x1F80, {0x1F08, 0x0399}},
    {0x1F81, {0x1F09, 0x0399}},
    {0x1F82, {0x1F0A, 0x0399}},
    {0x1F83, {0x1F0B, 0x0399}},
    {0x1F84, {0x1F0C, 0x0399}},
    {0x1F85, {0x1F0D, 0x0399}},
    {0x1F86, {0x1F0E, 0x0399}},
    {0x1F87, {0x1F0F, 0x0399}},
    {0x1F88, {0x1F08, 0x0399}},
    {0x1F89, {0x1F09, 0x0399}},
    {0x1F8A, {0x1F0A, 0x0399}},
    {0x1F8B, {0x1F0B, 0x0399}},
    {0x1F8C, {0x1F0C, 0x0399}},
    {0x1F8D, {0x1F0D, 0x0399}},
    {0x1F8E, {0x1F0E, 0x0399}},
    {0x1F8F, {0x1F0F, 0x0399}},
    {0x1F90, {0x1F28, 0x0399}},
    {0x1F91, {0x1F29, 0x0399}},
    {0x1F92, {0x1F2A, 0x0399}},
    {0x1F93, {0x1F2B, 0x0399}},
    {0x1F94, {0x1F2C, 0x0399}},
    {0x1F95, {0x1F2D, 0x0399}},
    {0x1F96, {0x1F2E, 0x0399}},
    {0x1F97, {0x1F2F, 0x0399}},
    {0x1F98, {0x1F28, 0x0399}},
    {0x1F99, {0x1F29, 0x0399}},
    {0x1F9A, {0x1F2A, 0x0399}},
    {0x1F9B, {0x1F2B, 0x0399}},
    {0x1F9C, {0x1F2C, 0x0399}},
    {0x1F9D, {0x1F2D, 0x0399}},
    {0x1F9E, {0x1F2E, 0x0399}},
    {0x1F9F, {0x1F2F, 0x0399}},
    {0x1FA0, {0x1F68, 0x0399}},
    {0x1FA1, {0x1F69, 0x0399}},
    {0x1FA2, {0x1F6A, 0x0399}},
    {0x1FA3, {0x1F6B, 0x0399}},
    {0x1FA4, {0x1F6C, 0x0399}},
    {0x1FA5, {0x1F6D, 0x0399}},
    {0x1FA6, {0x1F6E, 0x0399}},
    {0x1FA7, {0x1F6F, 0x0399}},
    {0x1FA8, {0x1F68, 0x0399}},
    {0x1FA9, {0x1F69, 0x0399}},
    {0x1FAA, {0x1F6A, 0x0399}},
    {0x1FAB, {0x1F6B, 0x0399}},
    {0x1FAC, {0x1F6C, 0x0399}},
    {0x1FAD, {0x1F6D, 0x0399}},
    {0x1FAE, {0x1F6E, 0x0399}},
    {0x1FAF, {0x1F6F, 0x0399}},
    {0x1FB2, {0x1FBA, 0x0399}},
    {0x1FB3, {0x0391, 0x0399}},
    {0x1FB4, {0x0386, 0x0399}},
    {0x1FB6, {0x0391, 0x0342}},
    {0x1FB7, {0x0391, 0x0342, 0x0399}},
    {0x1FBC, {0x0391, 0x0399}},
    {0x1FC2, {0x1FCA, 0x0399}},
    {0x1FC3, {0x0397, 0x0399}},
    {0x1FC4, {0x0389, 0x0399}},
    {0x1FC6, {0x0397, 0x0342}},
    {0x1FC7, {0x0397, 0x0342, 0x0399}},
    {0x1FCC, {0x0397, 0x0399}},
    {0x1FD2, {0x0399, 0x0308, 0x0300}},
    {0x1FD3, {0x0399, 0x0308, 0x0301}},
    {0x1FD6, {0x0399, 0x0342}},
    {0x1FD7, {0x0399, 0x0308, 0x0342}},
    {0x1FE2, {0x03A5, 0x0308, 0x0300}},
    {0x1FE3, {0x03A5, 0x0308, 0x0301}},
    {0x1FE4, {0x03A1, 0x0313}},
    {0x1FE6, {0x03A5, 0x0342}},
    {0x1FE7, {0x03A5, 0x0308, 0x0342}},
    {0x1FF2, {0x1FFA, 0x0399}},
    {0x1FF3, {0x03A9, 0x0399}},
    {0x1FF4, {0x038F, 0x0399}},
    {0x1FF6, {0x03A9, 0x0342}},
    {0x1FF7, {0x03A9, 0x0342, 0x0399}},
    {0x1FFC, {0x03A9, 0x0399}},
    {0xFB00, {0x0046, 0x0046}},
    {0xFB01, {0x0046, 0x0049}},
    {0xFB02, {0x0046, 0x004C}},
    {0xFB03, {0x0046, 0x0046, 0x0049}},
    {0xFB04, {0x0046, 0x0046, 0x004C}},
    {0xFB05, {0x0053, 0x0054}},
    {0xFB06, {0x0053, 0x0054}},
    {0xFB13, {0x0544, 0x0546}},
    {0xFB14, {0x0544, 0x0535}},
    {0xFB15, {0x0544, 0x053B}},
    {0xFB16, {0x054E, 0x0546}},
    {0xFB17, {0x0544, 0x053D}},

};

}  // namespace

std::string unicode_upper_full(char32_t c) {
  std::string out;
  const auto* end = std::end(kMultiUpper);
  const auto* it = std::lower_bound(std::begin(kMultiUpper), end, c,
                                    [](const MultiUpper& row, char32_t key) { return row.c < key; });
  // lower_bound gives the first row not below c, which need not be c itself: "A" (0x41) lands on
  // the row of 0x00DF and must go on to the single-character mapping.
  if (it != end && it->c == c) {
    for (char32_t u : it->upper) {
      if (u != 0) append_utf8(out, u);
    }
    return out;
  }
  append_utf8(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c))));
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_to_upper(c);
  return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  // ASCII folding keeps the length, so texts of different sizes cannot match. Letters outside
  // ASCII must be equal byte for byte.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_to_lower(a[i]) != ascii_to_lower(b[i])) return false;
  }
  return true;
}

int char_width(char32_t c) {
  if (c > 0x10FFFF) return 1;  // never produced by decode_utf8; treated as U+FFFD
  return utf8proc_charwidth(static_cast<utf8proc_int32_t>(c));
}

// Adds up the widths of single characters; a sequence shown as one glyph counts with all its
// parts, and a malformed stretch counts as one U+FFFD.
std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Unit unit = decode_utf8(text, pos);
    width += static_cast<std::size_t>(char_width(unit.scalar));
    pos += unit.length;
  }
  return width;
}

// --- TextRedactor --------------------------------------------------------------------------

TextRedactor::TextRedactor(const std::vector<std::string>& keys, std::string marker) : marker_(std::move(marker)) {
  // The trie of the keys first; its nodes become the automaton's states under the same numbers.
  struct Node {
    std::vector<std::pair<unsigned char, std::int32_t>> children;
    std::uint32_t depth = 0;
    bool key = false;
  };
  std::vector<Node> trie(1);
  auto node = [&trie](std::int32_t index) -> Node& { return trie[static_cast<std::size_t>(index)]; };
  for (const std::string& key : keys) {
    // An empty key would mark the root itself as a key. With no other keys longest_ stays 0, and
    // text passes through unchanged.
    if (key.empty()) continue;
    longest_ = std::max(longest_, key.size());
    std::int32_t at = 0;
    for (const char c : key) {
      const auto byte = static_cast<unsigned char>(c);
      const auto& children = node(at).children;
      const auto found = std::find_if(children.begin(), children.end(), [&](const auto& e) { return e.first == byte; });
      if (found != children.end()) {
        at = found->second;
        continue;
      }
      const auto next = static_cast<std::int32_t>(trie.size());
      // push_back may move the nodes and leave references into the trie dangling, so the depth is
      // copied and the child entered in its parent before the trie grows.
      const std::uint32_t depth = node(at).depth + 1;
      node(at).children.emplace_back(byte, next);
      trie.push_back(Node{{}, depth, false});
      at = next;
    }
    // A key given twice ends at the same node, and a key that is the start of another marks a node
    // on the way.
    node(at).key = true;
  }

  states_.resize(trie.size());
  // A byte that begins no key leads from the root back to the root, so step has an answer for
  // every byte there.
  from_root_.assign(256, 0);
  for (std::size_t i = 0; i < trie.size(); ++i) {
    auto& children = trie[i].children;
    std::sort(children.begin(), children.end());
    states_[i].depth = trie[i].depth;
    // The edges of all states share one array; each state owns the slice of `edges` entries from
    // first_edge on.
    states_[i].first_edge = static_cast<std::uint32_t>(edges_.size());
    states_[i].edges = static_cast<std::uint32_t>(children.size());
    for (const auto& [byte, to] : children) edges_.push_back(Edge{byte, to});
  }
  for (const auto& [byte, to] : trie[0].children) from_root_[byte] = to;

  // Breadth first, so that every fail link points to a state already finished.
  auto state = [this](std::int32_t index) -> State& { return states_[static_cast<std::size_t>(index)]; };
  std::vector<std::int32_t> order;
  order.reserve(trie.size());
  for (const auto& [byte, to] : trie[0].children) {
    // At depth one no shorter key can end, so hit is either 1 or 0. The fail links set below are
    // those from depth two on.
    state(to).hit = node(to).key ? state(to).depth : 0;
    order.push_back(to);
  }
  for (std::size_t next = 0; next < order.size(); ++next) {
    const std::int32_t from = order[next];
    for (const auto& [byte, to] : node(from).children) {
      // The fail link leads to the longest proper suffix of this state's text that also begins a
      // key. With keys "abcd" and "bc", state "abc" comes from "ab", whose fail link is "b";
      // stepping that by "c" gives "bc".
      state(to).fail = step(state(from).fail, byte);
      // hit is the length of the longest key ending here. The state's own key is longer than any
      // reached by the fail link; "abc" above is no key and takes the 2 of "bc".
      state(to).hit = node(to).key ? state(to).depth : state(state(to).fail).hit;
      order.push_back(to);
    }
  }
}

std::int32_t TextRedactor::step(std::int32_t state, unsigned char byte) const {
  // Each fail link leads to a shallower state, so the loop ends at a matching edge or at the root,
  // whose table answers at once.
  for (;;) {
    if (state == 0) return from_root_[byte];
    const State& at = states_[static_cast<std::size_t>(state)];
    const Edge* edge = edges_.data() + at.first_edge;
    for (const Edge* end = edge + at.edges; edge != end; ++edge) {
      if (edge->byte == byte) return edge->to;
    }
    state = at.fail;
  }
}

std::string TextRedactor::redact(std::string_view text) const {
  if (longest_ == 0) return std::string(text);
  std::string out;
  out.reserve(text.size());
  // The whole text is one piece, so a stream fed once and finished gives the full result.
  Stream stream(*this);
  stream.feed(text, out);
  stream.finish(out);
  return out;
}

void TextRedactor::Stream::feed(std::string_view piece, std::string& out) {
  const TextRedactor& redactor = *redactor_;
  // Positions count from the start of the stream, not of the piece. held_ has the bytes just
  // before piece_at that are still in hand, and base_ is the first byte neither given out nor
  // hidden by a marker already written.
  const std::uint64_t piece_at = consumed_;
  std::int32_t state = state_;
  if (redactor.longest_ != 0) {
    // Stretches are given out now and then, so that a long piece keeps few of them in hand.
    constexpr std::size_t kRunsInHand = 256;
    for (std::size_t i = 0; i < piece.size(); ++i) {
      state = redactor.step(state, static_cast<unsigned char>(piece[i]));
      const std::uint32_t hit = redactor.states_[static_cast<std::size_t>(state)].hit;
      if (hit == 0) continue;
      // Both ends are inclusive: a hit of 3 at i = 4 in the first piece covers bytes 2 to 4.
      cover(piece_at + i + 1 - hit, piece_at + i);
      if (runs_.size() > kRunsInHand) {
        // The state's depth is how much of the text's end may still begin a key, so everything
        // before that point can go now.
        settle(piece_at + i + 1 - redactor.states_[static_cast<std::size_t>(state)].depth, piece, piece_at, out);
      }
    }
  }
  state_ = state;
  consumed_ += piece.size();
  // A key still to come begins no earlier than the longest key prefix the text now ends with.
  settle(consumed_ - redactor.states_[static_cast<std::size_t>(state)].depth, piece, piece_at, out);
  const std::uint64_t held_at = piece_at - held_.size();
  // Drops the bytes already dealt with and keeps the rest. settle has moved base_ at least to the
  // safe point, so no more than the longest key's length stays in hand.
  if (base_ < piece_at) {
    held_ = held_.substr(static_cast<std::size_t>(base_ - held_at));
    held_.append(piece);
  } else {
    held_.assign(piece.substr(static_cast<std::size_t>(base_ - piece_at)));
  }
}

void TextRedactor::Stream::finish(std::string& out) {
  // No more text can complete a key, so the safe point is the very end and a half-matched key goes
  // out as plain text. The empty piece makes emit read from held_ alone. The resets below make the
  // stream ready for new text.
  settle(consumed_, {}, consumed_, out);
  state_ = 0;
  consumed_ = 0;
  base_ = 0;
  held_.clear();
  runs_.clear();
  first_run_ = 0;
  open_ = false;
  open_end_ = 0;
}

// Bytes start..end hold a key.
void TextRedactor::Stream::cover(std::uint64_t start, std::uint64_t end) {
  // With key "aa" and text "aaa", the marker for bytes 0 to 1 may be out when the hit on 1 to 2
  // comes; it only lengthens that stretch, and one marker stands for all three. A key that starts
  // just after the stretch gets its own marker.
  if (open_ && start <= open_end_) {
    // It overlaps the stretch whose marker is already out (and so every stretch after it).
    runs_.clear();
    first_run_ = 0;
    open_end_ = end;
    // Moves past the newly covered bytes, which would otherwise be given out as plain text.
    base_ = end + 1;
    return;
  }
  std::uint64_t from = start;
  // Hits arrive in order of their end, so only the last runs can overlap the new one, and runs_
  // stays sorted and disjoint. With "abcd" and "bc", the run 1 to 2 is absorbed when "d" completes
  // 0 to 3.
  while (runs_.size() > first_run_ && runs_.back().end >= start) {
    from = std::min(from, runs_.back().start);
    runs_.pop_back();
  }
  runs_.push_back(Run{from, end});
}

// Gives out everything before `safe`, where no key still to come can begin: the bytes as they
// are, and a marker for each stretch that starts there (a stretch may still grow at its end).
void TextRedactor::Stream::settle(std::uint64_t safe, std::string_view piece, std::uint64_t piece_at,
                                  std::string& out) {
  // A run that starts after `safe` must wait, since a longer key still in progress may begin
  // before it and swallow it. A run at `safe` itself can go: no later key can start earlier.
  while (first_run_ < runs_.size() && runs_[first_run_].start <= safe) {
    const Run run = runs_[first_run_++];
    emit(base_, run.start, piece, piece_at, out);
    out.append(redactor_->marker_);
    base_ = run.end + 1;
    open_ = true;
    open_end_ = run.end;
  }
  std::uint64_t upto = safe;
  if (first_run_ < runs_.size()) upto = std::min(upto, runs_[first_run_].start);
  // base_ may already lie beyond `safe` when a marker covers bytes that could also begin another
  // key; then there is nothing to give out.
  if (upto > base_) {
    emit(base_, upto, piece, piece_at, out);
    base_ = upto;
  }
  // The runs given out are erased together here, rather than one by one from the front of the
  // vector in the loop.
  runs_.erase(runs_.begin(), runs_.begin() + static_cast<std::ptrdiff_t>(first_run_));
  first_run_ = 0;
}

// Appends the bytes from..to (to excluded), which lie in what earlier pieces left or in `piece`.
void TextRedactor::Stream::emit(std::uint64_t from, std::uint64_t to, std::string_view piece, std::uint64_t piece_at,
                                std::string& out) const {
  if (from >= to) return;
  const std::uint64_t held_at = piece_at - held_.size();
  // The range may begin in held_ and end in the piece: the held part is copied first, and `from`
  // then moves to the piece's start for the rest.
  if (from < piece_at) {
    const std::uint64_t until = std::min(to, piece_at);
    out.append(held_, static_cast<std::size_t>(from - held_at), static_cast<std::size_t>(until - from));
    from = until;
  }
  if (from < to) {
    out.append(piece.substr(static_cast<std::size_t>(from - piece_at), static_cast<std::size_t>(to - from)));
  }
}

}  // namespace orvex
