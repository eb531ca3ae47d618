// Relation lines of the class, entity-relationship and requirement drawings kept apart from each
// other, and the texts that stand on or beside them kept clear. The layered layout gives each line
// a lane of its own, but the ends spread along one side of a box turn towards their lanes at one
// depth, a line that crosses a closed rank slants, and lines between one pair of boxes may take
// one track, so that two lines run over each other or meet at a bend and which is which cannot be
// read. Here every line is made of level and upright runs, and the runs of different lines that
// lie on one track move apart onto tracks of their own, as far as the boxes, the other lines'
// labels and the runs on either side allow; then each label finds a place on its line clear of
// the boxes and the other texts. Everything here is pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "diagram/label_box.h"
#include "diagram/structural/structural_common.h"

namespace orvex::diagram::structural {

/// One relation line to keep apart from the others: its points, first on the border of its first
/// box and last on the border of its second, and the least length of its first and last runs
/// (which are left where they are: they meet the boxes square).
struct SeparableLine {
  std::vector<XY>* points = nullptr;
  double start_stub = 0;
  double end_stub = 0;
  /// The box of the line's own label, which the other lines keep out of; none when it has none.
  std::optional<LabelBox> label;
  /// The boxes of the markers at its ends, which the other lines keep out of too.
  std::vector<LabelBox> marks;
};

/// Makes every line of level and upright runs where that enters no box (a slant stays where
/// every way round it would), then moves the inner runs of different lines that lie on one track
/// (within `spacing` of each other, side by side) apart, `spacing` from each other where there is
/// room and less where there is not, keeping each line out of the `boxes` and out of the other
/// lines' labels and markers, and keeping its runs' directions. Runs are ordered on their tracks so that lines
/// cross each other where they must rather than at every turn.
void separate_lines(std::vector<SeparableLine>& lines, const std::vector<LabelBox>& boxes, double spacing);

/// Where a point lies along a line: the nearest point of the line to it.
XY nearest_on_line(const std::vector<XY>& points, XY to);

/// Whether any segment of `points` enters `box` grown by `clearance` on every side.
bool line_enters(const std::vector<XY>& points, const LabelBox& box, double clearance = 0);

/// The boxes of the texts and labels placed so far and the lines drawn, which a text placed next
/// must keep clear of. A text asks only about what lies near it: everything taken is filed in a
/// grid of square cells, so that a drawing of hundreds of lines and texts is searched cell by cell
/// rather than whole for every place a text tries.
class TakenSpace {
 public:
  /// A box taken: a text's (which another text must never meet) or a shape's.
  void add_box(const LabelBox& box, bool text);
  /// A line drawn; its points must not change while the space is asked about.
  void add_line(const std::vector<XY>* points);
  /// Whether `box`, grown by `clearance`, meets no box taken and no line (but `own`, when given:
  /// the line the text stands on).
  bool clear(const LabelBox& box, double clearance, const std::vector<XY>* own = nullptr) const;
  /// Whether `box` meets a shape's box taken or a line other than `own` (the texts' boxes aside).
  bool meets_shape(const LabelBox& box, const std::vector<XY>* own) const;
  /// How badly `box` meets what is taken: the area it shares with the boxes, the texts' counted
  /// ten times over, and a unit for each line through it.
  double overlap(const LabelBox& box, const std::vector<XY>* own = nullptr) const;
  /// Whether a line other than `own` passes nearer to `p` than `own` does, so that a text there
  /// would seem to be another line's.
  bool nearer_line(XY p, const std::vector<XY>* own) const;

 private:
  struct Taken {
    LabelBox box;
    bool text = false;
  };
  /// One segment of a line (from its point k to k + 1), or a line's only point.
  struct Segment {
    std::uint32_t line = 0;
    std::uint32_t k = 0;
    bool point = false;
  };
  struct Cell {
    std::vector<std::uint32_t> boxes;
    std::vector<std::uint32_t> segments;
  };
  void file(const LabelBox& extent, bool box, std::uint32_t index);
  /// Calls `box(i)` once for each box and `segment(i)` once for each segment filed in a cell that
  /// `area` reaches into; either stops the search by answering true.
  template <class OnBox, class OnSegment>
  bool search(const LabelBox& area, OnBox&& box, OnSegment&& segment) const;

  std::vector<Taken> boxes_;
  std::vector<const std::vector<XY>*> lines_;
  std::vector<Segment> segments_;
  std::unordered_map<std::uint64_t, Cell> cells_;
  // Marks of the boxes, segments and lines met in the current search, so that each counts once.
  mutable std::vector<std::uint32_t> box_mark_;
  mutable std::vector<std::uint32_t> segment_mark_;
  mutable std::vector<std::uint32_t> line_mark_;
  mutable std::uint32_t search_ = 0;
};

/// A label that stands on its line: its centre and size.
struct LineLabel {
  XY centre;
  double width = 0;
  double height = 0;
  const std::vector<XY>* line = nullptr;
};

/// Moves each label onto its line, at the place nearest to where it was, and then, where it meets
/// a box, another label or another line, along its line to the nearest place clear of them (one
/// that meets as little as can be where none is clear). The boxes of the placed labels are added
/// to `taken`. With `clear`, notes for each label whether it found a clear place.
void place_line_labels(std::vector<LineLabel>& labels, TakenSpace& taken, std::vector<bool>* clear = nullptr);

/// A relation line as a renderer hands it over: its points and stubs (as SeparableLine), and its
/// label when it has one: the label's centre, which moves to where the label is placed, and the
/// size of the box it is drawn on.
struct RelationLine {
  std::vector<XY>* points = nullptr;
  double start_stub = 0;
  double end_stub = 0;
  XY* label_centre = nullptr;
  double label_width = 0;
  double label_height = 0;
  /// How far back along the line from each end its marker reaches (0: none), and how wide the
  /// markers are across it.
  double start_mark = 0;
  double end_mark = 0;
  double mark_width = 0;
};

/// Keeps the lines apart among the `boxes` (separate_lines, `spacing` apart), then places each
/// label on its line (place_line_labels) clear of the markers too. Answers the space then taken,
/// the boxes, the lines and the labels (not the markers), for the texts a renderer places next;
/// it refers to the lines' points.
TakenSpace arrange_relation_lines(const std::vector<RelationLine>& lines, const std::vector<LabelBox>& boxes,
                                  double spacing);

/// Places again the labels of the lines at `which`, as arrange_relation_lines placed them, clear of
/// the boxes, the lines, the markers and every other label (which stay where they are); answers
/// those of them that found no clear place.
std::vector<std::size_t> place_labels_again(const std::vector<RelationLine>& lines, const std::vector<LabelBox>& boxes,
                                            const std::vector<std::size_t>& which);

/// The ends of the lines whose markers another line runs through, within `half_width` of the
/// marked stretch of the line.
std::vector<XY> marks_crossed(const std::vector<RelationLine>& lines, double half_width);

}  // namespace orvex::diagram::structural
