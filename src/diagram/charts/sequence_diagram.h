// Sequence diagrams: participants with lifelines, messages between them, notes, activation bars
// and fragment frames (alt, loop, opt, par, critical, break, rect), and boxes round participants
// declared together ("box [colour] [title]" ... "end"), drawn behind them with their titles on
// top. A box may stand inside a box; a participant declared again in a later box stays in its
// first; a box that holds no one is drawn with its title after the participants. Parsing
// turns the text into a SequenceDiagram; the layout places participants in one row and events one
// below the other and writes the SVG. Message texts are drawn after every line, each on an opaque box, so that no
// line shows through their letters. A note's text wider than its box wraps inside it (a single
// word wider than the box widens it), and the note, its row and the drawing grow by a line at a
// time. Message texts, fragment tabs and conditions keep off the activation bars, moving along
// (the gaps and the frames widening where they must), and a frame holds every text and note of
// its rows. The renderer entry calls render_sequence_diagram_to_svg for "sequenceDiagram".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "diagram/theme.h"

namespace orvex::diagram::sequence_diagram {

struct SequenceParticipant {
  std::string id;                    ///< what messages, notes and activations refer to
  std::string label;                 ///< shown in the box; "<br/>" breaks lines
  std::vector<std::string> aliases;  ///< further names of this participant, unique, non-empty

  friend bool operator==(const SequenceParticipant&, const SequenceParticipant&) = default;
};

enum class SequenceArrowHead { Filled, Cross, Open, NoHead };
enum class NotePlacement { LeftOf, RightOf, Over };
enum class FragmentKind { Alt, Loop, Opt, Par, Critical, Break, Rect };

namespace sequence_event {

struct Message {
  std::string from;
  std::string to;
  std::string text;  ///< with its number when autonumbering is on; "#59;" kept
  bool dashed = false;
  bool bidirectional = false;
  SequenceArrowHead head = SequenceArrowHead::Filled;
  friend bool operator==(const Message&, const Message&) = default;
};

struct Note {
  std::string text;  ///< "#59;" decoded to ";"
  NotePlacement placement = NotePlacement::Over;
  std::string first;
  std::string second;  ///< equal to `first` unless an over note names two participants
  friend bool operator==(const Note&, const Note&) = default;
};

struct Activate {
  std::string participant;
  friend bool operator==(const Activate&, const Activate&) = default;
};

struct Deactivate {
  std::string participant;
  friend bool operator==(const Deactivate&, const Deactivate&) = default;
};

struct FragmentStart {
  std::string label;  ///< for a rect fragment, its colour text
  FragmentKind kind = FragmentKind::Alt;
  friend bool operator==(const FragmentStart&, const FragmentStart&) = default;
};

struct FragmentSection {
  std::string label;
  friend bool operator==(const FragmentSection&, const FragmentSection&) = default;
};

struct FragmentEnd {
  friend bool operator==(const FragmentEnd&, const FragmentEnd&) = default;
};

}  // namespace sequence_event

using SequenceEvent =
    std::variant<sequence_event::Message, sequence_event::Note, sequence_event::Activate,
                 sequence_event::Deactivate, sequence_event::FragmentStart,
                 sequence_event::FragmentSection, sequence_event::FragmentEnd>;

/// A box round participants declared together: its title and colour, and its members.
struct SequenceBox {
  std::string title;                      ///< may be empty
  std::optional<std::string> colour;      ///< a CSS colour, as written
  /// Ids, in the order declared, which is the order they stand in: those declared in it, or met
  /// there first, with those of the boxes inside it. May be empty.
  std::vector<std::string> participants;
  std::optional<std::size_t> parent;      ///< the box it stands in, by its place in `boxes`
  friend bool operator==(const SequenceBox&, const SequenceBox&) = default;
};

struct SequenceDiagram {
  /// In order of first appearance, but that the members of a box stand together, in the order
  /// it declares them, where the first of them to appear stands.
  std::vector<SequenceParticipant> participants;
  std::vector<SequenceEvent> events;  ///< in source order
  std::optional<std::string> title;
  std::vector<SequenceBox> boxes;     ///< in source order
};

/// Parses a sequence diagram. Throws a MermaidError parse error at the first line it cannot read.
/// A diagram without participants gets one named "Participant".
SequenceDiagram parse_sequence_diagram(std::string_view text);

/// Lays out and draws a parsed diagram; never fails.
std::string render_sequence_layout(const SequenceDiagram& diagram, const MermaidTheme& theme);

/// parse_sequence_diagram, then render_sequence_layout.
std::string render_sequence_diagram_to_svg(std::string_view text, const MermaidTheme& theme);

}  // namespace orvex::diagram::sequence_diagram
