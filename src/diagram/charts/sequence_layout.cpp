// Placing and drawing a sequence diagram: participant centres from the widest label and the
// longest message between neighbours, one row per message or note, fragment frames and activation
// bars from a single pass over the events, then the SVG as one line of text.
#include <fmt/format.h>

#include <algorithm>
#include <compare>
#include <map>

#include "diagram/charts/sequence_diagram.h"
#include "diagram/number_format.h"
#include "diagram/source_text.h"
#include "diagram/svg_text.h"
#include "diagram/text_width.h"

namespace orvex::diagram::sequence_diagram {
namespace {

using namespace sequence_event;

constexpr std::string_view kFont = "Trebuchet MS,Verdana,Arial,sans-serif";

std::string f3(double value) { return format_fixed(value, 3); }

std::string esc(std::string_view text) { return escape_xml(text, Apostrophe::Named); }

std::vector<std::string_view> text_lines_of(std::string_view text) {
  return split_at(text, "<br/>");
}

double widest_line_units(std::string_view text) {
  double widest = 0;
  for (std::string_view line : text_lines_of(text))
    widest = std::max(widest, display_width_units(line));
  return widest;
}

// A message's text (11 px): its last baseline above the line, the step between its lines, the
// width taken per column, and the reach of its letters above and below a baseline.
constexpr double kMessageTextLift = 6;
constexpr double kMessageLineStep = 14;
constexpr double kMessageColumnWidth = 6.5;
constexpr double kMessageTextAscent = 10;
constexpr double kMessageTextDescent = 3;
constexpr double kMessageTextPadding = 2;
// The box behind a fragment's condition, centred on the text's middle.
constexpr double kConditionBoxHeight = 16;

double note_width(std::string_view text) {
  return std::min(380.0, std::max(120.0, display_width_units(text) * 6.5 + 18));
}

// A box round participants stands kBoxPad outside their boxes, from kBoxPad above its title to
// kBoxPad below their bottom boxes; its title (12 px, kBoxTitleColumn a column, lines
// kBoxTitleStep apart) wraps within it, a word wider than it cut. Its colour fills it at
// kBoxFillOpacity, so that what is drawn on it reads as on the page.
constexpr double kBoxPad = 10;
constexpr double kBoxTitleFont = 12;
constexpr double kBoxTitleColumn = 0.6 * kBoxTitleFont;
constexpr double kBoxTitleStep = 15;
constexpr double kBoxFillOpacity = 0.25;

// A note: its box, one line high and growing by a message line step for each further line, and
// its text (11 px, kMessageColumnWidth a column) with kNotePadding either side.
constexpr double kNoteHeight = 26;
constexpr double kNotePadding = 9;
constexpr double kNoteMostWidth = 380;

struct NoteBox {
  double x = 0;
  double width = 0;
  std::vector<std::string> lines;
  double height() const {
    return kNoteHeight + kMessageLineStep * static_cast<double>(lines.size() - 1);
  }
};

// A note's text, on one line when it fits `width`, else wrapped to it; the box widens where a
// single word is wider.
void fit_note_text(NoteBox& box, std::string_view text) {
  box.lines = fitted_lines(text, box.width - 2 * kNotePadding, kMessageColumnWidth);
  for (const std::string& line : box.lines) {
    box.width = std::max(box.width, display_width_units(line) * kMessageColumnWidth + 2 * kNotePadding);
  }
}

struct FragmentLayout {
  std::string label;
  std::vector<std::pair<std::string, double>> sections;
  std::size_t depth = 0;
  double top = 0;
  double bottom = 0;
  FragmentKind kind = FragmentKind::Alt;
};

struct ActivationLayout {
  std::string participant;
  std::size_t depth = 0;
  double top = 0;
  double bottom = 0;
};

struct VerticalLayout {
  std::vector<std::optional<double>> row_y;  ///< per event
  std::vector<FragmentLayout> fragments;
  double cursor = 0;
};

// `taller` holds, per event, how much taller than one line its note is (0 for other events).
VerticalLayout layout_sequence_events(const std::vector<SequenceEvent>& events, double start,
                                      const std::vector<double>& taller) {
  VerticalLayout v;
  v.cursor = start;
  std::vector<FragmentLayout> open;
  std::optional<double> last_row;
  auto close = [&] {
    v.cursor += 12;
    open.back().bottom = v.cursor;
    v.fragments.push_back(std::move(open.back()));
    open.pop_back();
  };
  for (std::size_t i = 0; i < events.size(); ++i) {
    const SequenceEvent& event = events[i];
    std::optional<double> row;
    if (std::holds_alternative<Message>(event) || std::holds_alternative<Note>(event)) {
      row = v.cursor + 18.5 + taller[i] / 2;
      last_row = row;
      v.cursor += 37 + taller[i];
    } else if (std::holds_alternative<Activate>(event) ||
               std::holds_alternative<Deactivate>(event)) {
      row = last_row ? *last_row : v.cursor;
    } else if (const auto* start_event = std::get_if<FragmentStart>(&event)) {
      open.push_back({start_event->label, {}, open.size(), v.cursor, 0, start_event->kind});
      v.cursor += 28;
    } else if (const auto* section = std::get_if<FragmentSection>(&event)) {
      if (!open.empty()) open.back().sections.emplace_back(section->label, v.cursor);
      v.cursor += 28;
    } else if (!open.empty()) {
      close();
    }
    v.row_y.push_back(row);
  }
  while (!open.empty()) close();
  std::stable_sort(v.fragments.begin(), v.fragments.end(),
                   [](const FragmentLayout& a, const FragmentLayout& b) {
                     if (a.depth != b.depth) return a.depth < b.depth;
                     return std::strong_order(a.top, b.top) < 0;
                   });
  return v;
}

std::vector<ActivationLayout> compute_activation_layouts(const std::vector<SequenceEvent>& events,
                                                         const VerticalLayout& v) {
  std::vector<ActivationLayout> open;
  std::vector<ActivationLayout> done;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (const auto* activate = std::get_if<Activate>(&events[i])) {
      std::size_t depth = 0;
      for (const ActivationLayout& a : open) depth += a.participant == activate->participant;
      open.push_back({activate->participant, depth, v.row_y[i].value_or(0), 0});
    } else if (const auto* deactivate = std::get_if<Deactivate>(&events[i])) {
      for (std::size_t k = open.size(); k-- > 0;) {
        if (open[k].participant != deactivate->participant) continue;
        open[k].bottom = v.row_y[i].value_or(0);
        done.push_back(std::move(open[k]));
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(k));
        break;
      }
    }
  }
  for (ActivationLayout& a : open) {
    a.bottom = v.cursor;
    done.push_back(std::move(a));
  }
  std::stable_sort(done.begin(), done.end(),
                   [](const ActivationLayout& a, const ActivationLayout& b) {
                     if (a.depth != b.depth) return a.depth < b.depth;
                     return std::strong_order(a.top, b.top) < 0;
                   });
  return done;
}

std::string render_participant_label(std::string_view label, std::string_view paint, double x,
                                     double y) {
  std::vector<std::string_view> lines = text_lines_of(label);
  if (lines.size() == 1) {
    return fmt::format(
        "<text x=\"{}\" y=\"{}\" text-anchor=\"middle\" dominant-baseline=\"middle\" "
        "font-family=\"{}\" font-size=\"{}\" fill=\"{}\">{}</text>",
        f3(x), f3(y), kFont, format_shortest(12), paint, esc(lines[0]));
  }
  std::string out = fmt::format(
      "<text x=\"{}\" text-anchor=\"middle\" font-family=\"{}\" font-size=\"{}\" fill=\"{}\">",
      f3(x), kFont, format_shortest(12), paint);
  double y0 = y - 7.5 * static_cast<double>(lines.size()) + 7.5;
  out += fmt::format("<tspan x=\"{}\" y=\"{}\">{}</tspan>", f3(x), f3(y0), esc(lines[0]));
  for (std::size_t i = 1; i < lines.size(); ++i) {
    out += fmt::format("<tspan x=\"{}\" dy=\"15.000\">{}</tspan>", f3(x), esc(lines[i]));
  }
  return out + "</text>";
}

std::string render_sequence_text(std::string_view text, double x, std::string_view anchor) {
  if (text.find("<br/>") == std::string_view::npos) return esc(text);
  std::string out;
  bool first = true;
  for (std::string_view line : text_lines_of(text)) {
    out += fmt::format("<tspan x=\"{}\" dy=\"{}\" text-anchor=\"{}\">{}</tspan>", f3(x),
                       f3(first ? 0 : kMessageLineStep), anchor, esc(line));
    first = false;
  }
  return out;
}

std::string_view head_attribute(SequenceArrowHead head) {
  switch (head) {
    case SequenceArrowHead::Filled: return " marker-end=\"url(#seq_arrow)\"";
    case SequenceArrowHead::Cross: return " marker-end=\"url(#seq_cross)\"";
    case SequenceArrowHead::Open: return " marker-end=\"url(#seq_open)\"";
    case SequenceArrowHead::NoHead: return "";
  }
  return "";
}

std::string_view fragment_keyword(FragmentKind kind) {
  switch (kind) {
    case FragmentKind::Alt: return "alt";
    case FragmentKind::Loop: return "loop";
    case FragmentKind::Opt: return "opt";
    case FragmentKind::Par: return "par";
    case FragmentKind::Critical: return "critical";
    case FragmentKind::Break: return "break";
    case FragmentKind::Rect: return "rect";
  }
  return "";
}

std::string marker_defs(std::string_view line) {
  return fmt::format(
      "<defs>"
      "<marker id=\"seq_arrow\" markerWidth=\"8\" markerHeight=\"8\" refX=\"7\" refY=\"4\" "
      "orient=\"auto\"><path d=\"M0,0 L8,4 L0,8 Z\" fill=\"{0}\"/></marker>"
      "<marker id=\"seq_arrow_rev\" markerWidth=\"8\" markerHeight=\"8\" refX=\"1\" refY=\"4\" "
      "orient=\"auto\"><path d=\"M8,0 L0,4 L8,8 Z\" fill=\"{0}\"/></marker>"
      "<marker id=\"seq_cross\" markerWidth=\"11\" markerHeight=\"11\" refX=\"5\" refY=\"5\" "
      "orient=\"auto\"><path d=\"M1,1 L9,9 M9,1 L1,9\" stroke=\"{0}\" stroke-width=\"1.5\" "
      "fill=\"none\"/></marker>"
      "<marker id=\"seq_open\" markerWidth=\"10\" markerHeight=\"10\" refX=\"7\" refY=\"4\" "
      "orient=\"auto\"><path d=\"M0,0 L8,4 L0,8\" stroke=\"{0}\" stroke-width=\"1.2\" "
      "fill=\"none\"/></marker>"
      "</defs>",
      line);
}

class SequenceDrawing {
 public:
  SequenceDrawing(const SequenceDiagram& d, const MermaidTheme& theme) : d_(d), theme_(theme) {}

  std::string draw() {
    horizontal_layout();
    std::vector<double> taller(d_.events.size(), 0);
    for (const auto& [i, box] : notes_) taller[i] = box.height() - kNoteHeight;
    vertical_ = layout_sequence_events(d_.events, top_ + box_height_ + 28, taller);
    std::vector<ActivationLayout> activations = compute_activation_layouts(d_.events, vertical_);
    activations_ = activations;
    place_fragments();
    // The view holds every message's text, a long one to a participant itself too.
    for (std::size_t i = 0; i < d_.events.size(); ++i) {
      const auto* m = std::get_if<Message>(&d_.events[i]);
      if (m == nullptr || m->text.empty()) continue;
      const TextPlace t = message_text_place(*m, vertical_.row_y[i].value_or(0));
      width_ = std::max(width_, t.left + t.width + 10);
    }
    double bottom_y = vertical_.cursor + 10;
    double height = std::max(220.0, top_ + box_height_ + bottom_y);
    // A box that holds no one stands after everything else, as wide as a participant's box.
    for (BoxFrame& frame : box_frames_) {
      if (!frame.loose) continue;
      frame.left = width_;
      frame.right = frame.left + box_width_ + 2 * kBoxPad;
      width_ = frame.right + 10;
    }
    for (const BoxFrame& frame : box_frames_) height = std::max(height, bottom_y + box_height_ + frame.pad + 10);

    std::string out =
        fmt::format("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 {} {}\">",
                    format_shortest(width_), format_shortest(height));
    out += fmt::format("<rect x=\"0\" y=\"0\" width=\"{}\" height=\"{}\" fill=\"{}\"/>",
                       format_shortest(width_), format_shortest(height), theme_.background);
    if (d_.title) {
      out += fmt::format(
          "<text x=\"{}\" y=\"20\" text-anchor=\"middle\" font-family=\"{}\" font-size=\"13\" "
          "font-weight=\"bold\" fill=\"{}\">{}</text>",
          f3(width_ / 2), kFont, theme_.text_color, esc(*d_.title));
    }
    out += marker_defs(theme_.line_color);
    for (std::size_t b = 0; b < d_.boxes.size(); ++b) draw_box(out, b, bottom_y);
    for (std::size_t i = 0; i < d_.participants.size(); ++i) {
      draw_participant(out, d_.participants[i].label, centres_[i], bottom_y);
    }
    for (const ActivationLayout& a : activations) {
      out += fmt::format(
          "<rect x=\"{}\" y=\"{}\" width=\"8.000\" height=\"{}\" fill=\"{}\" stroke=\"{}\" "
          "stroke-width=\"0.8\"/>",
          f3(activation_left(a)), f3(a.top), f3(a.bottom - a.top),
          theme_.primary_color, theme_.primary_border_color);
    }
    for (std::size_t i = 0; i < vertical_.fragments.size(); ++i) {
      draw_fragment(out, vertical_.fragments[i], places_[i]);
    }
    for (std::size_t i = 0; i < d_.events.size(); ++i) {
      if (const auto* message = std::get_if<Message>(&d_.events[i])) {
        draw_message(out, *message, vertical_.row_y[i].value_or(0));
      } else if (std::holds_alternative<Note>(d_.events[i])) {
        draw_note(out, notes_.at(i), vertical_.row_y[i].value_or(0));
      }
    }
    // After every line, the message texts on boxes of the background: a lifeline between the
    // two ends of a message does not run through its letters.
    for (std::size_t i = 0; i < d_.events.size(); ++i) {
      if (const auto* message = std::get_if<Message>(&d_.events[i])) {
        draw_message_text(out, *message, vertical_.row_y[i].value_or(0));
      }
    }
    return out + "</svg>";
  }

 private:
  double centre_of(const std::string& id) const {
    auto it = centre_by_id_.find(id);
    return it == centre_by_id_.end() ? 0 : it->second;
  }

  std::size_t position_of(const std::string& id) const {
    auto it = position_by_id_.find(id);
    return it == position_by_id_.end() ? 0 : it->second;
  }

  void horizontal_layout() {
    const std::vector<SequenceParticipant>& ps = d_.participants;
    box_width_ = 100;
    box_height_ = 32;
    for (const SequenceParticipant& p : ps) {
      box_width_ = std::max(box_width_, widest_line_units(p.label) * 7.2 + 16);
      if (text_lines_of(p.label).size() >= 2) box_height_ = 44;
    }
    top_ = d_.title ? 42 : 16;
    for (std::size_t i = 0; i < ps.size(); ++i) position_by_id_.emplace(ps[i].id, i);
    // Boxes stand from the old top, their titles above the participants, who move down: a band
    // for each level of boxes inside boxes, as high as the titles of that level need.
    box_top_ = top_;
    const std::size_t boxes = d_.boxes.size();
    std::vector<std::size_t> depth(boxes, 0), inside(boxes, 0);
    for (std::size_t b = 0; b < boxes; ++b) {
      if (d_.boxes[b].parent) depth[b] = depth[*d_.boxes[b].parent] + 1;
    }
    for (std::size_t b = boxes; b-- > 0;) {
      const std::optional<std::size_t> parent = d_.boxes[b].parent;
      if (parent && !d_.boxes[b].participants.empty()) inside[*parent] = std::max(inside[*parent], inside[b] + 1);
    }
    std::vector<std::size_t> band_lines;
    for (std::size_t b = 0; b < boxes; ++b) {
      const SequenceBox& box = d_.boxes[b];
      BoxFrame& frame = box_frames_.emplace_back();
      frame.loose = box.participants.empty();
      frame.pad = kBoxPad * static_cast<double>(1 + inside[b]);
      const double room = box_width_ * static_cast<double>(frame.loose ? 1 : box.participants.size());  // at the least
      const std::size_t lines = box.title.empty() ? 0 : fitted_lines(box.title, room, kBoxTitleColumn, 1).size();
      if (frame.loose) continue;
      if (band_lines.size() <= depth[b]) band_lines.resize(depth[b] + 1, 0);
      band_lines[depth[b]] = std::max(band_lines[depth[b]], lines);
    }
    std::vector<double> band_tops;
    for (std::size_t lines : band_lines) {
      band_tops.push_back(top_);
      top_ += kBoxPad + kBoxTitleStep * static_cast<double>(lines);
    }
    for (std::size_t b = 0; b < boxes; ++b) box_frames_[b].top = box_frames_[b].loose ? box_top_ : band_tops[depth[b]];
    // How far out the boxes of a participant reach on one side: those that hold it but not its
    // neighbour there (any for the first and the last).
    auto reach = [&](std::size_t i, std::optional<std::size_t> neighbour) {
      double pad = 0;
      for (std::size_t b = 0; b < boxes; ++b) {
        const std::vector<std::string>& members = d_.boxes[b].participants;
        auto holds = [&](std::size_t p) { return std::find(members.begin(), members.end(), ps[p].id) != members.end(); };
        if (holds(i) && !(neighbour && holds(*neighbour))) pad = std::max(pad, box_frames_[b].pad);
      }
      return pad;
    };
    std::vector<double> gaps(ps.empty() ? 0 : ps.size() - 1, box_width_ + 30);
    // Neighbours in different boxes stand far enough apart for both boxes and 10 between.
    for (std::size_t g = 0; boxes > 0 && g < gaps.size(); ++g) {
      gaps[g] = std::max(gaps[g], box_width_ + reach(g, g + 1) + reach(g + 1, g) + 10);
    }
    for (const SequenceEvent& event : d_.events) {
      const auto* m = std::get_if<Message>(&event);
      if (m == nullptr) continue;
      std::size_t a = position_of(m->from);
      std::size_t b = position_of(m->to);
      if (a == b) continue;
      std::size_t lo = std::min(a, b);
      std::size_t hi = std::max(a, b);
      double need = std::max(0.95 * widest_line_units(m->text) * 6.5, box_width_ + 30) /
                    static_cast<double>(hi - lo);
      for (std::size_t g = lo; g < hi; ++g) gaps[g] = std::max(gaps[g], need);
    }
    widen_for_activations(gaps);
    double c = box_width_ / 2 + 10 + (ps.empty() ? 0 : reach(0, std::nullopt));
    for (std::size_t i = 0; i < ps.size(); ++i) {
      if (i > 0) c += gaps[i - 1];
      centres_.push_back(c);
      centre_by_id_.emplace(ps[i].id, c);
    }
    double last = centres_.empty() ? box_width_ / 2 + 10 : centres_.back();
    double extent = last + box_width_ / 2 + 10 + (ps.empty() ? 0 : reach(ps.size() - 1, std::nullopt));
    width_ = std::max(360.0, extent);
    for (std::size_t i = 0; i < d_.events.size(); ++i) {
      const SequenceEvent& event = d_.events[i];
      if (const auto* m = std::get_if<Message>(&event)) {
        if (position_of(m->from) == position_of(m->to)) {
          extent = std::max(extent, centre_of(m->from) + 60);
        } else {
          extent = std::max(extent, (centre_of(m->from) + centre_of(m->to)) / 2 +
                                        0.5 * (widest_line_units(m->text) * 6.5) + 10);
        }
      } else if (const auto* n = std::get_if<Note>(&event)) {
        const NoteBox& box = notes_.emplace(i, note_box(*n)).first->second;
        extent = std::max(extent, box.x + box.width + 10);
      }
    }
    width_ = std::max(width_, extent);
    if (d_.title) width_ = std::max(width_, 1.25 * (widest_line_units(*d_.title) * 6.5) + 20);
  }

  // Where a message's text must keep off activation bars (of its two participants, or of those
  // between them, active when it is sent), it needs a stretch between two such bars as wide as
  // it is, with room for the bars and 12 either side: the widest stretch of its line grows to
  // that, its gaps alike.
  void widen_for_activations(std::vector<double>& gaps) const {
    std::vector<std::size_t> open(d_.participants.size(), 0);
    for (const SequenceEvent& event : d_.events) {
      if (const auto* a = std::get_if<Activate>(&event)) {
        ++open[position_of(a->participant)];
        continue;
      }
      if (const auto* a = std::get_if<Deactivate>(&event)) {
        std::size_t& n = open[position_of(a->participant)];
        if (n > 0) --n;
        continue;
      }
      const auto* m = std::get_if<Message>(&event);
      if (m == nullptr || m->text.empty()) continue;
      const std::size_t a = position_of(m->from), b = position_of(m->to);
      if (a == b) continue;
      const std::size_t lo = std::min(a, b), hi = std::max(a, b);
      // The stretches between the active lifelines over the message's line.
      std::vector<std::size_t> stops = {lo};
      for (std::size_t p = lo + 1; p < hi; ++p) {
        if (open[p] > 0) stops.push_back(p);
      }
      stops.push_back(hi);
      const bool ends_active = open[lo] > 0 || open[hi] > 0 || stops.size() > 2;
      if (!ends_active) continue;
      const double width = widest_line_units(m->text) * kMessageColumnWidth + 2 * kMessageTextPadding;
      const double wanted = width + 2 * (12 + 8);
      std::size_t best = 0;
      double widest = -1;
      for (std::size_t k = 0; k + 1 < stops.size(); ++k) {
        double stretch = 0;
        for (std::size_t g = stops[k]; g < stops[k + 1]; ++g) stretch += gaps[g];
        if (stretch > widest) widest = stretch, best = k;
      }
      if (widest >= wanted) continue;
      const double more = (wanted - widest) / static_cast<double>(stops[best + 1] - stops[best]);
      for (std::size_t g = stops[best]; g < stops[best + 1]; ++g) gaps[g] += more;
    }
  }

  // A box behind its participants, from its top to below their bottom boxes, its title's lines
  // centred at its top. Its members stand together (the parser saw to it), so the box spans the
  // first one's box to the last one's, kBoxPad further out than a box inside it; its title was
  // wrapped for the narrowest such box and is wrapped again for this one.
  void draw_box(std::string& out, std::size_t b, double bottom_y) const {
    const SequenceBox& box = d_.boxes[b];
    const BoxFrame& frame = box_frames_[b];
    const double left = frame.loose ? frame.left : centre_of(box.participants.front()) - box_width_ / 2 - frame.pad;
    const double right = frame.loose ? frame.right : centre_of(box.participants.back()) + box_width_ / 2 + frame.pad;
    const double bottom = bottom_y + box_height_ + frame.pad;
    const std::string fill = box.colour ? esc(*box.colour) : "none";
    out += fmt::format(
        "<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"{}\" fill-opacity=\"{}\" stroke=\"{}\" "
        "stroke-width=\"1\" class=\"sequence-box\"/>",
        f3(left), f3(frame.top), f3(right - left), f3(bottom - frame.top), fill, format_shortest(kBoxFillOpacity),
        theme_.primary_border_color);
    if (box.title.empty()) return;
    const std::vector<std::string> lines = fitted_lines(box.title, right - left - 2 * kBoxPad, kBoxTitleColumn, 1);
    const double x = (left + right) / 2;
    out += fmt::format(
        "<text x=\"{}\" y=\"{}\" text-anchor=\"middle\" dominant-baseline=\"hanging\" font-family=\"{}\" "
        "font-size=\"{}\" font-weight=\"bold\" fill=\"{}\">{}</text>",
        f3(x), f3(frame.top + kBoxPad / 2), kFont, format_shortest(kBoxTitleFont), theme_.text_color,
        stacked_lines(lines, f3(x), f3(kBoxTitleStep), Apostrophe::Named));
  }

  void draw_participant(std::string& out, std::string_view label, double c, double bottom_y) {
    auto box = [&](double y) {
      out += fmt::format(
          "<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" rx=\"3\" ry=\"3\" fill=\"{}\" "
          "stroke=\"{}\" stroke-width=\"1\"/>",
          f3(c - box_width_ / 2), f3(y), f3(box_width_), f3(box_height_), theme_.primary_color,
          theme_.primary_border_color);
    };
    box(top_);
    out += render_participant_label(label, theme_.text_color, c, top_ + box_height_ / 2);
    out += fmt::format(
        "<line x1=\"{0}\" y1=\"{1}\" x2=\"{0}\" y2=\"{2}\" stroke=\"{3}\" "
        "stroke-width=\"0.5\"/>",
        f3(c), f3(top_ + box_height_), f3(bottom_y), theme_.line_color);
    box(bottom_y);
    out += render_participant_label(label, theme_.text_color, c, bottom_y + box_height_ / 2);
  }

  // The deepest fragment whose rows hold the row at y (0 for none).
  std::size_t depth_at(double y) const {
    std::size_t deepest = 0;
    for (const FragmentLayout& f : vertical_.fragments) {
      if (y > f.top && y < f.bottom) deepest = std::max(deepest, f.depth + 1);
    }
    return deepest;
  }

  // Where a fragment and its texts stand.
  struct FragmentPlace {
    double x = 0, w = 0;
    double xt = 0, tw = 0;       ///< the keyword's tab
    double lx = 0;               ///< the condition's first letter
    std::vector<double> middles;  ///< of the sections' labels
  };

  // A fragment spans every participant, each nested one 18 further in; it widens to hold, as far
  // in from its sides, the notes and message texts in its rows that reach past them. Its
  // keyword's tab stands at its left side, or right of the activation bars there; its condition
  // right of the tab and its sections' labels in the middle, each moving along to where no bar
  // stands. The fragment widens to the right to hold them, and an enclosing one to hold it.
  FragmentPlace place_fragment(const FragmentLayout& f) const {
    FragmentPlace p;
    double first = centres_.empty() ? box_width_ / 2 + 10 : centres_.front();
    double last = centres_.empty() ? first : centres_.back();
    double d = 18 * static_cast<double>(f.depth);
    p.x = first - 20 + d;
    p.w = (last - first) + 40 - 2 * d;
    auto hold = [&](double y, double left, double right) {
      const double inset = 8 + 18 * static_cast<double>(depth_at(y) - 1 - f.depth);
      const double reach_right = std::max(p.x + p.w, right + inset);
      p.x = std::min(p.x, left - inset);
      p.w = reach_right - p.x;
    };
    for (const auto& [i, note] : notes_) {
      const double y = vertical_.row_y[i].value_or(0);
      if (y > f.top && y < f.bottom) hold(y, note.x, note.x + note.width);
    }
    for (std::size_t i = 0; i < d_.events.size(); ++i) {
      const auto* m = std::get_if<Message>(&d_.events[i]);
      const double y = vertical_.row_y[i].value_or(0);
      if (m == nullptr || m->text.empty() || !(y > f.top && y < f.bottom)) continue;
      const TextPlace t = message_text_place(*m, y);
      hold(y, t.left, t.left + t.width);
    }
    auto reach = [&](double right) { p.w = std::max(p.w, right + 8 - p.x); };
    // The first place from `at` rightwards where a box `width` wide is clear of every bar.
    auto clear_from = [&](double at, double width, double top, double height) {
      for (int step = 0; step < 2000 && on_an_activation(at, at + width, top, top + height); ++step) at += 4;
      return at;
    };
    if (f.kind != FragmentKind::Rect) {
      p.tw = std::max(10.0, display_width_units(fragment_keyword(f.kind)) * 6.5 + 20);
      p.xt = clear_from(p.x + 8, p.tw + 10, f.top + 4, 18);
      reach(p.xt + p.tw + 10);
      if (!f.label.empty()) {
        const double width = condition_width(f.label);
        p.lx = clear_from(p.xt + p.tw + 18 - kMessageTextPadding, width, f.top + 14 - kConditionBoxHeight / 2,
                          kConditionBoxHeight) + kMessageTextPadding;
        reach(p.lx - kMessageTextPadding + width);
      }
    }
    for (const auto& [label, sy] : f.sections) {
      if (label.empty()) {
        p.middles.push_back(0);
        continue;
      }
      const double width = condition_width(label), box_top = sy + 14 - kConditionBoxHeight / 2;
      reach(p.x + 8 + width);
      // In the middle, or the nearest place either side where no activation bar stands.
      auto clear = [&](double c) {
        return c - width / 2 >= p.x && c + width / 2 <= p.x + p.w &&
               !on_an_activation(c - width / 2, c + width / 2, box_top, box_top + kConditionBoxHeight);
      };
      const double middle = p.x + p.w / 2;
      double cx = -1;
      for (double away = 0; cx < 0 && away <= p.w / 2; away += 4) {
        if (clear(middle + away)) cx = middle + away;
        else if (clear(middle - away)) cx = middle - away;
      }
      if (cx < 0) {
        cx = clear_from(p.x + p.w, width, box_top, kConditionBoxHeight) + width / 2;
        reach(cx + width / 2);
      }
      p.middles.push_back(cx);
    }
    return p;
  }

  // Every fragment's place, the inner ones first, an enclosing one widened to hold them.
  void place_fragments() {
    const std::vector<FragmentLayout>& fs = vertical_.fragments;
    places_.assign(fs.size(), {});
    for (std::size_t i = fs.size(); i-- > 0;) {
      FragmentPlace& p = places_[i];
      p = place_fragment(fs[i]);
      for (std::size_t k = i + 1; k < fs.size(); ++k) {
        if (fs[k].depth <= fs[i].depth || fs[k].top < fs[i].top || fs[k].bottom > fs[i].bottom) continue;
        const double inset = 18 * static_cast<double>(fs[k].depth - fs[i].depth);
        const double right = std::max(p.x + p.w, places_[k].x + places_[k].w + inset);
        p.x = std::min(p.x, places_[k].x - inset);
        p.w = right - p.x;
      }
      width_ = std::max(width_, p.x + p.w + 10);
    }
  }

  void draw_fragment(std::string& out, const FragmentLayout& f, const FragmentPlace& p) const {
    const double x = p.x, w = p.w;
    double h = std::max(28.0, f.bottom - f.top);
    out += fmt::format(
        "<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"none\" stroke=\"#d7c8f8\" "
        "stroke-width=\"1\" stroke-dasharray=\"3,3\"/>",
        f3(x), f3(f.top), f3(w), f3(h));
    if (f.kind != FragmentKind::Rect) {
      std::string_view k = fragment_keyword(f.kind);
      const double tw = p.tw, xt = p.xt;
      double yt = f.top + 4;
      out += fmt::format(
          "<path d=\"M {},{} h {} l 10,0 l 0,10 l -10,8 h -{} z\" fill=\"{}\" stroke=\"#d7c8f8\" "
          "stroke-width=\"1\"/>",
          f3(xt), f3(yt), f3(tw), f3(tw), theme_.primary_color);
      out += fmt::format(
          "<text x=\"{}\" y=\"{}\" text-anchor=\"middle\" dominant-baseline=\"central\" "
          "font-family=\"{}\" font-size=\"11\" fill=\"{}\">{}</text>",
          f3(xt + tw / 2), f3(f.top + 13), kFont,
          readable_against(theme_.primary_color, "#4c3f6f", theme_.text_color), k);
      if (!f.label.empty()) {
        const double box_top = f.top + 14 - kConditionBoxHeight / 2;
        draw_label_back(out, p.lx - kMessageTextPadding, box_top, condition_width(f.label),
                        kConditionBoxHeight);
        out += fmt::format(
            "<text x=\"{}\" y=\"{}\" text-anchor=\"start\" dominant-baseline=\"central\" "
            "font-family=\"{}\" font-size=\"11\" fill=\"{}\">[{}]</text>",
            f3(p.lx), f3(f.top + 14), kFont, theme_.text_color, esc(f.label));
      }
    }
    for (std::size_t s = 0; s < f.sections.size(); ++s) {
      const auto& [label, sy] = f.sections[s];
      out += fmt::format(
          "<line x1=\"{}\" y1=\"{}\" x2=\"{}\" y2=\"{}\" stroke=\"#d7c8f8\" stroke-width=\"1\" "
          "stroke-dasharray=\"3,3\"/>",
          f3(x), f3(sy), f3(x + w), f3(sy));
      if (!label.empty()) {
        const double width = condition_width(label), cx = p.middles[s];
        draw_label_back(out, cx - width / 2, sy + 14 - kConditionBoxHeight / 2, width, kConditionBoxHeight);
        out += fmt::format(
            "<text x=\"{}\" y=\"{}\" text-anchor=\"middle\" dominant-baseline=\"central\" "
            "font-family=\"{}\" font-size=\"11\" fill=\"{}\">[{}]</text>",
            f3(cx), f3(sy + 14), kFont, theme_.text_color, esc(label));
      }
    }
  }

  // The width of a fragment's condition "[label]" on its box.
  static double condition_width(std::string_view label) {
    return (display_width_units(label) + 2) * kMessageColumnWidth + 2 * kMessageTextPadding;
  }

  // A box of the background behind a text drawn over lifelines, so that they do not run through
  // its letters.
  void draw_label_back(std::string& out, double left, double top, double width, double height) const {
    out += fmt::format(
        "<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"{}\" stroke=\"none\" "
        "class=\"labelBkg\"/>",
        f3(left), f3(top), f3(width), f3(height), theme_.background);
  }

  void draw_message(std::string& out, const Message& m, double y) const {
    std::string_view dash = m.dashed ? " stroke-dasharray=\"5,4\"" : "";
    std::string_view end = head_attribute(m.head);
    double from = centre_of(m.from);
    if (position_of(m.from) == position_of(m.to)) {
      out += fmt::format(
          "<path d=\"M {0},{1} C {2},{1} {2},{3} {0},{3}\" stroke=\"{4}\" stroke-width=\"1.5\" "
          "fill=\"none\"{5}{6}/>",
          f3(from), f3(y), f3(from + 26), f3(y + 15.54), theme_.line_color, dash, end);
      return;
    }
    double to = centre_of(m.to);
    std::string_view start = m.bidirectional ? " marker-start=\"url(#seq_arrow_rev)\"" : "";
    out += fmt::format(
        "<line x1=\"{}\" y1=\"{}\" x2=\"{}\" y2=\"{}\" stroke=\"{}\" stroke-width=\"1.5\"{}{}{}/>",
        f3(from), f3(y), f3(to), f3(y), theme_.line_color, end, start, dash);
  }

  double activation_left(const ActivationLayout& a) const {
    return centre_of(a.participant) - 4 + 4 * static_cast<double>(a.depth);
  }

  // Whether a box from `left` to `right` and `top` to `bottom` would lie on an activation bar.
  bool on_an_activation(double left, double right, double top, double bottom) const {
    for (const ActivationLayout& a : activations_) {
      const double x = activation_left(a);
      if (left < x + 8 && right > x && top < a.bottom && bottom > a.top) return true;
    }
    return false;
  }

  // A message's text above its line (a message to itself: right of its lifeline and bars), its
  // last line on the baseline 6 above the line and the others above it, on a box of the background. The
  // text stands over the middle of the line, or where that would put its box on an activation
  // bar, at the nearest place along the line clear of every bar, 12 in from either end.
  // Where a message's text stands: its anchor x and baseline, and its box of the background.
  struct TextPlace {
    double x = 0, baseline = 0;
    double left = 0, width = 0, top = 0, bottom = 0;
  };

  TextPlace message_text_place(const Message& m, double y) const {
    const double from = centre_of(m.from);
    const bool self = position_of(m.from) == position_of(m.to);
    double x = self ? from + 4 : (from + centre_of(m.to)) / 2;
    const double baseline = y - kMessageTextLift -
                            kMessageLineStep * static_cast<double>(text_lines_of(m.text).size() - 1);
    const double width = widest_line_units(m.text) * kMessageColumnWidth + 2 * kMessageTextPadding;
    const double top = baseline - kMessageTextAscent - kMessageTextPadding;
    const double bottom = y - kMessageTextLift + kMessageTextDescent;
    if (self) {
      // Right of the participant's own bars beside the text.
      for (const ActivationLayout& a : activations_) {
        if (a.participant != m.from || !(top < a.bottom && bottom > a.top)) continue;
        x = std::max(x, activation_left(a) + 8 + kMessageTextPadding + 1);
      }
    } else if (on_an_activation(x - width / 2, x + width / 2, top, bottom)) {
      const double lo = std::min(from, centre_of(m.to)) + 12 + width / 2;
      const double hi = std::max(from, centre_of(m.to)) - 12 - width / 2;
      for (double away = 4; lo <= hi && away <= hi - lo + 4; away += 4) {
        const double right = std::min(x + away, hi), left_side = std::max(x - away, lo);
        if (!on_an_activation(right - width / 2, right + width / 2, top, bottom)) {
          x = right;
          break;
        }
        if (!on_an_activation(left_side - width / 2, left_side + width / 2, top, bottom)) {
          x = left_side;
          break;
        }
      }
    }
    return {x, baseline, self ? x - kMessageTextPadding : x - width / 2, width, top, bottom};
  }

  void draw_message_text(std::string& out, const Message& m, double y) const {
    if (m.text.empty()) return;
    const TextPlace p = message_text_place(m, y);
    const std::string_view anchor = position_of(m.from) == position_of(m.to) ? "start" : "middle";
    draw_label_back(out, p.left, p.top, p.width, p.bottom - p.top);
    out += fmt::format(
        "<text x=\"{}\" y=\"{}\" text-anchor=\"{}\" font-family=\"{}\" font-size=\"11\" "
        "fill=\"{}\">{}</text>",
        f3(p.x), f3(p.baseline), anchor, kFont, theme_.text_color, render_sequence_text(m.text, p.x, anchor));
  }

  // Where a note stands and how its text runs. Beside a participant it is as wide as its text
  // up to kNoteMostWidth; over participants, as wide as they span and 50 beyond either, or as its
  // text up to kNoteMostWidth where that is wider, centred on them but not past the left margin.
  NoteBox note_box(const Note& n) const {
    NoteBox box;
    const double c = centre_of(n.first);
    if (n.placement == NotePlacement::Over) {
      const double other = centre_of(n.second);
      const double lo = std::min(c, other), hi = std::max(c, other);
      const double spanned = std::max(120.0, hi - lo + 100);
      const double wanted = display_width_units(n.text) * kMessageColumnWidth + 2 * kNotePadding;
      box.width = std::max(spanned, std::min(wanted, kNoteMostWidth));
      fit_note_text(box, n.text);
      box.x = box.width == spanned ? lo - 50 : std::max(8.0, (lo + hi) / 2 - box.width / 2);
      return box;
    }
    box.width = note_width(n.text);
    fit_note_text(box, n.text);
    box.x = n.placement == NotePlacement::LeftOf ? std::max(8.0, c - box.width - 12) : c + 12;
    return box;
  }

  void draw_note(std::string& out, const NoteBox& box, double y) const {
    const double height = box.height();
    out += fmt::format(
        "<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" rx=\"4\" ry=\"4\" fill=\"#fff2b0\" "
        "stroke=\"{}\" stroke-width=\"1\"/>",
        f3(box.x), f3(y - height / 2), f3(box.width), f3(height), theme_.line_color);
    const double x = box.x + box.width / 2;
    out += fmt::format(
        "<text x=\"{}\" y=\"{}\" text-anchor=\"middle\" dominant-baseline=\"middle\" "
        "font-family=\"{}\" font-size=\"11\" fill=\"#333333\">",
        f3(x), f3(y), kFont);
    if (box.lines.size() == 1) {
      out += esc(box.lines.front());
    } else {
      // The lines centred on the row, kMessageLineStep apart.
      const double first = y - kMessageLineStep * static_cast<double>(box.lines.size() - 1) / 2;
      for (std::size_t i = 0; i < box.lines.size(); ++i) {
        out += i == 0 ? fmt::format("<tspan x=\"{}\" y=\"{}\">", f3(x), f3(first))
                      : fmt::format("<tspan x=\"{}\" dy=\"{}\">", f3(x), f3(kMessageLineStep));
        out += esc(box.lines[i]) + "</tspan>";
      }
    }
    out += "</text>";
  }

  std::vector<ActivationLayout> activations_;
  std::vector<FragmentPlace> places_;  ///< by fragment, in drawing order
  const SequenceDiagram& d_;
  const MermaidTheme& theme_;
  double box_width_ = 100;
  double box_height_ = 32;
  double top_ = 16;
  double box_top_ = 16;                             ///< where boxes begin
  /// Where each box stands: its top, how far outside its members' boxes (kBoxPad more for each
  /// level of boxes inside it), and for one that holds no one, its sides.
  struct BoxFrame {
    double top = 0, pad = 0, left = 0, right = 0;
    bool loose = false;
  };
  std::vector<BoxFrame> box_frames_;
  double width_ = 360;
  std::vector<double> centres_;
  std::map<std::string, double> centre_by_id_;
  std::map<std::string, std::size_t> position_by_id_;
  VerticalLayout vertical_;
  std::map<std::size_t, NoteBox> notes_;  ///< by event
};

}  // namespace

std::string render_sequence_layout(const SequenceDiagram& diagram, const MermaidTheme& theme) {
  return SequenceDrawing(diagram, theme).draw();
}

}  // namespace orvex::diagram::sequence_diagram
