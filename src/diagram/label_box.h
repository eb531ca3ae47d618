// The box a label's text takes on a chart or beside an edge, for the renderers and the layout
// that move labels apart: a label may stand where its box meets no box placed before it.
#pragma once

namespace orvex::diagram {

/// A text's extent on the drawing, in the drawing's units (y grows downwards).
struct LabelBox {
  double left, top, right, bottom;
};

/// True when `a` and `b` overlap or come closer than `clearance` on both axes (a negative
/// clearance asks for an overlap of more than its size).
inline bool boxes_meet(const LabelBox& a, const LabelBox& b, double clearance) {
  return a.left < b.right + clearance && b.left < a.right + clearance && a.top < b.bottom + clearance &&
         b.top < a.bottom + clearance;
}

}  // namespace orvex::diagram
