// The view of a written drawing: the extent of everything an SVG document of ours draws (its
// shapes, lines and texts, after the transforms of their groups), and the view grown to hold it.
// Every kind places its own texts and shapes; where one of them reaches past the view the kind
// chose (a long title, a legend taller than the canvas, a label nudged off its line), the
// drawing is still shown whole. A text's extent is estimated as the renderers estimate it: 0.55
// of its font size per display column, from its anchor and baseline. It reads only the forms the
// renderers write; it is not a general SVG reader.
#pragma once

#include <string>

namespace orvex::diagram {

/// A rectangle of the drawing (y grows downwards).
struct DrawnExtent {
  double left = 0, top = 0, right = 0, bottom = 0;
  bool empty = true;  ///< nothing drawn
};

/// The extent of what `svg` draws: shapes, lines and texts outside defs, markers, symbols and
/// the like; the document's background (a shape covering its whole view) included.
DrawnExtent drawn_extent(const std::string& svg);

/// `svg` itself when its view (the root's viewBox, else its width and height) holds everything
/// it draws; else the same document with the view grown to hold it and a margin of 8: the
/// root's viewBox; its width and height when given in units, and a "max-width" of its style given
/// in px, each grown by as much as the view; and a background rectangle that covered the old view.
std::string fit_view_to_drawing(std::string svg);

}  // namespace orvex::diagram
