// Text measurement without fonts: a text's width is its Unicode display width in columns times a
// per-caller pixel width per column, and labels are wrapped greedily on that measure. Every
// diagram kind sizes its text through these functions.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvex::diagram {

/// Display width in columns: East Asian wide and full-width characters and emoji presentation
/// sequences 2; combining marks, variation selectors, zero-width joiners and other zero-width
/// characters 0; everything else (ambiguous-width characters included) 1. Never fails.
double display_width_units(std::string_view text);

/// Display width of the words joined by single spaces, times `unit_width`; 0 for no words or
/// words that join to the empty text.
double line_width_words(const std::vector<std::string>& words, double unit_width);

/// One wrapped line: its words. An empty input line is one empty word.
using WrappedLine = std::vector<std::string>;

/// Greedy word wrap of `text` to `max_width` pixels at `unit_width` pixels per column. Line feeds
/// always break; a word wider than the line stays whole up to `longest_word` times the width
/// (five unless a caller whose boxes cannot grow asks for one) and is cut at grapheme boundaries
/// beyond that, preferably after "-", ".", "/" or "_". An empty text gives no lines; a
/// non-finite width means no wrapping.
std::vector<WrappedLine> wrap_text_lines(std::string_view text, double max_width,
                                         double unit_width, double longest_word = 5);

/// The words of a line joined by single spaces.
std::string join_words(const WrappedLine& words);

/// The lines `text` is drawn on in a box `max_width` wide: the text itself, as written, when it
/// fits on one line; else its wrapped lines (wrap_text_lines), each joined by single spaces. Never
/// empty.
std::vector<std::string> fitted_lines(std::string_view text, double max_width, double unit_width,
                                      double longest_word = 5);

/// (width, height) of the box an edge label of these lines is drawn in: the widest line with 8 on
/// either side, and the lines (20/14 of the font size for the first, 1.1 of it for each further)
/// with 4 above and below.
std::pair<double, double> label_box_size(const std::vector<WrappedLine>& lines, double unit_width,
                                         double font_size);

/// Where an edge label's box stands: its centre and its size.
struct LabelPlace {
  double x, y, width, height;
};

/// Pushes label boxes that overlap once each is grown by 8 on every side apart, along the axis of
/// the smaller overlap, half of it each, in at most 10 passes over the pairs in order; a pass that
/// moves nothing ends it. The flowchart writer places its edge labels so, and the layout foresees
/// where they will be drawn.
void separate_label_places(std::vector<LabelPlace>& places);

}  // namespace orvex::diagram
