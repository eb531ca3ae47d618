#include "diagram/text_width.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <utf8proc.h>

#include "diagram/unicode.h"

namespace orvex::diagram {
namespace {

// Column counting over a run of code points. The width of a code point can depend on the one
// before it: a text-style symbol followed by the emoji variation selector becomes two columns, and
// a skin-tone modifier after a wide emoji adds nothing. White space never starts such a sequence,
// so the width of words joined by spaces is the sum of their widths plus the spaces.
class ColumnCounter {
 public:
  double add(char32_t cp) {
    int width = base_width(cp);
    if (cp == 0xFE0F && prev_width_ == 1 && !is_white_space(prev_)) {
      width = 1;  // emoji presentation of the previous symbol
      prev_width_ = 2;
    } else if (cp >= 0x1F3FB && cp <= 0x1F3FF && prev_width_ == 2 && !is_white_space(prev_)) {
      width = 0;  // modifier joins the emoji before it
    } else if (width > 0) {
      prev_width_ = width;
    }
    prev_ = cp;
    return width;
  }

 private:
  static int base_width(char32_t cp) {
    if (cp < 0x20) return 0;
    if (cp < 0x7F) return 1;
    if (cp == 0x200D || (cp >= 0xFE00 && cp <= 0xFE0F) || (cp >= 0xE0100 && cp <= 0xE01EF)) {
      return 0;
    }
    int width = utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
    return width < 0 ? 0 : width;
  }

  char32_t prev_ = U' ';
  int prev_width_ = 0;
};

// Width of `text` in columns; stops early (returning a partial width) once `stop(width)` is true.
template <class Stop>
double columns(std::string_view text, Stop stop) {
  ColumnCounter counter;
  double total = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    Utf8Unit cp = decode_utf8(text, pos);
    total += counter.add(cp.scalar);
    pos += cp.length;
    if (stop(total)) break;
  }
  return total;
}

double columns(std::string_view text) {
  return columns(text, [](double) { return false; });
}

bool is_cut_character(char32_t cp) { return cp == '-' || cp == '.' || cp == '/' || cp == '_'; }

// Step 8 of the wrap: the head of an over-long word, cut at a grapheme boundary so that the head
// stays within `limit` pixels (its first cluster is always taken), preferably after the last
// "-", ".", "/" or "_" inside it. Returns the byte length of the head.
std::size_t cut_word(std::string_view word, double unit_width, double limit) {
  ColumnCounter counter;
  utf8proc_int32_t state = 0;
  char32_t prev = 0;
  double prefix_cols = 0;
  double cluster_cols = 0;
  std::size_t last_cut_char_end = 0;
  std::size_t cut_char_in_cluster = 0;
  std::size_t prefix_end = 0;
  bool first_cluster = true;

  auto close_cluster = [&](std::size_t end) -> bool {
    if (!first_cluster && (prefix_cols + cluster_cols) * unit_width > limit) return false;
    first_cluster = false;
    prefix_cols += cluster_cols;
    prefix_end = end;
    if (cut_char_in_cluster != 0) last_cut_char_end = cut_char_in_cluster;
    return true;
  };

  for (std::size_t pos = 0; pos < word.size();) {
    Utf8Unit cp = decode_utf8(word, pos);
    bool boundary = pos > 0 && utf8proc_grapheme_break_stateful(
                                   static_cast<utf8proc_int32_t>(prev),
                                   static_cast<utf8proc_int32_t>(cp.scalar), &state);
    if (boundary) {
      if (!close_cluster(pos)) break;
      cluster_cols = 0;
      cut_char_in_cluster = 0;
    }
    cluster_cols += counter.add(cp.scalar);
    if (is_cut_character(cp.scalar)) cut_char_in_cluster = pos + cp.length;
    prev = cp.scalar;
    pos += cp.length;
    if (pos == word.size()) close_cluster(pos);
  }
  return last_cut_char_end != 0 ? last_cut_char_end : prefix_end;
}

void wrap_line(std::string_view line, double max_width, double unit_width, double limit,
               std::vector<WrappedLine>& out) {
  std::vector<std::string_view> queue = split_words(line);
  WrappedLine current;
  double current_cols = 0;
  std::size_t i = 0;
  while (i < queue.size()) {
    std::string_view word = queue[i];
    double base = current.empty() ? 0 : current_cols + 1;
    double word_cols = columns(word, [&](double cols) {
      return unit_width > 0 && (base + cols) * unit_width > max_width;
    });
    if ((base + word_cols) * unit_width <= max_width) {
      current.emplace_back(word);
      current_cols = base + word_cols;
      ++i;
      continue;
    }
    if (!current.empty()) {
      out.push_back(std::move(current));
      current.clear();
      current_cols = 0;
      continue;
    }
    double alone_cols =
        columns(word, [&](double cols) { return unit_width > 0 && cols * unit_width > limit; });
    if (alone_cols * unit_width <= limit) {
      out.push_back(WrappedLine{std::string(word)});
      ++i;
      continue;
    }
    std::size_t cut = cut_word(word, unit_width, limit);
    out.push_back(WrappedLine{std::string(word.substr(0, cut))});
    if (cut < word.size()) {
      queue[i] = word.substr(cut);
    } else {
      ++i;
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
}

}  // namespace

double display_width_units(std::string_view text) { return columns(text); }

double line_width_words(const std::vector<std::string>& words, double unit_width) {
  if (words.empty()) return 0;
  double cols = static_cast<double>(words.size() - 1);
  for (const auto& word : words) cols += columns(word);
  if (cols == 0) return 0;
  return cols * unit_width;
}

std::vector<WrappedLine> wrap_text_lines(std::string_view text, double max_width,
                                         double unit_width, double longest_word) {
  std::vector<WrappedLine> out;
  if (text.empty()) return out;
  if (!std::isfinite(max_width)) max_width = std::numeric_limits<double>::infinity();
  double limit = longest_word * max_width;
  for (std::string_view raw : split_line_feeds(text)) {
    std::string_view line = trim(raw);
    if (line.empty()) {
      out.push_back(WrappedLine{std::string()});
      continue;
    }
    wrap_line(line, max_width, unit_width, limit, out);
  }
  return out;
}

std::string join_words(const WrappedLine& words) {
  std::string joined;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += words[i];
  }
  return joined;
}

std::vector<std::string> fitted_lines(std::string_view text, double max_width, double unit_width,
                                      double longest_word) {
  if (display_width_units(text) * unit_width <= max_width) return {std::string(text)};
  std::vector<std::string> lines;
  for (const WrappedLine& line : wrap_text_lines(text, max_width, unit_width, longest_word)) {
    lines.push_back(join_words(line));
  }
  if (lines.empty()) lines.emplace_back();
  return lines;
}

std::pair<double, double> label_box_size(const std::vector<WrappedLine>& lines, double unit_width,
                                         double font_size) {
  double widest = 0;
  for (const WrappedLine& line : lines) widest = std::max(widest, line_width_words(line, unit_width));
  const double n = static_cast<double>(lines.size());
  return {widest + 16, 20 * font_size / 14 + 1.1 * font_size * (n - 1) + 8};
}

void separate_label_places(std::vector<LabelPlace>& places) {
  // Moves two centres apart along one axis by `overlap`, half each, the lesser (or the first,
  // where they are level) towards less.
  auto push_apart = [](double& a, double& b, double overlap) {
    const double half = overlap / 2;
    if (a <= b) {
      a -= half;
      b += half;
    } else {
      a += half;
      b -= half;
    }
  };
  // Whether any two places come within 16 of each other: found by a sweep across them from the
  // left, so that a pass over places already apart is not made pair by pair.
  // Each place's left side (grown by 8) with its index, sorted by the side.
  std::vector<std::pair<double, std::size_t>> by_left(places.size());
  auto any_close = [&] {
    for (std::size_t i = 0; i < places.size(); ++i) by_left[i] = {places[i].x - places[i].width / 2 - 8, i};
    std::sort(by_left.begin(), by_left.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t n = 0; n < by_left.size(); ++n) {
      const LabelPlace& a = places[by_left[n].second];
      const double a_right = a.x + a.width / 2 + 8;
      const double a_top = a.y - a.height / 2 - 8, a_bottom = a.y + a.height / 2 + 8;
      for (std::size_t m = n + 1; m < by_left.size() && by_left[m].first < a_right; ++m) {
        const LabelPlace& b = places[by_left[m].second];
        const double b_top = b.y - b.height / 2 - 8, b_bottom = b.y + b.height / 2 + 8;
        if (a_top < b_bottom && b_top < a_bottom) return true;
      }
    }
    return false;
  };
  for (int pass = 0; pass < 10; ++pass) {
    if (!any_close()) break;
    bool moved = false;
    for (std::size_t i = 0; i < places.size(); ++i) {
      for (std::size_t j = i + 1; j < places.size(); ++j) {
        LabelPlace& a = places[i];
        LabelPlace& b = places[j];
        double a_left = a.x - a.width / 2 - 8, a_right = a.x + a.width / 2 + 8;
        double a_top = a.y - a.height / 2 - 8, a_bottom = a.y + a.height / 2 + 8;
        double b_left = b.x - b.width / 2 - 8, b_right = b.x + b.width / 2 + 8;
        double b_top = b.y - b.height / 2 - 8, b_bottom = b.y + b.height / 2 + 8;
        if (!(a_left < b_right && b_left < a_right && a_top < b_bottom && b_top < a_bottom)) {
          continue;
        }
        double overlap_x = std::min(a_right - b_left, b_right - a_left);
        double overlap_y = std::min(a_bottom - b_top, b_bottom - a_top);
        if (overlap_x < overlap_y) {
          push_apart(a.x, b.x, overlap_x);
        } else {
          push_apart(a.y, b.y, overlap_y);
        }
        moved = true;
      }
    }
    if (!moved) break;
  }
}

}  // namespace orvex::diagram
