// The box a label's text takes on a chart or beside an edge, for the renderers and the layout
// that move labels apart: a label may stand where its box meets no box placed before it.
#pragma once

#include <algorithm>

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

/// True when the segment from (x1, y1) to (x2, y2) has a point inside `box` or on its border (the
/// segment clipped to the box, after Liang and Barsky).
inline bool segment_meets_box(double x1, double y1, double x2, double y2, const LabelBox& box) {
  double t0 = 0, t1 = 1;
  const double dx = x2 - x1, dy = y2 - y1;
  const double p[] = {-dx, dx, -dy, dy};
  const double q[] = {x1 - box.left, box.right - x1, y1 - box.top, box.bottom - y1};
  for (int i = 0; i < 4; ++i) {
    if (p[i] == 0) {
      if (q[i] < 0) return false;
      continue;
    }
    const double t = q[i] / p[i];
    if (p[i] < 0) {
      t0 = std::max(t0, t);
    } else {
      t1 = std::min(t1, t);
    }
    if (t0 > t1) return false;
  }
  return true;
}

}  // namespace orvex::diagram
