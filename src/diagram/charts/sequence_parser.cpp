// Reading sequence diagram text: one statement per line, chosen by its leading keyword, with
// messages recognised by their arrow token and fragments tried last.
#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <unordered_map>

#include "core/text.h"
#include "diagram/charts/sequence_diagram.h"
#include "diagram/source_text.h"
#include "diagram/unicode.h"

namespace orvex::diagram::sequence_diagram {
namespace {

using namespace sequence_event;

// Only A to Z change; every other byte, those of multi-byte UTF-8 characters included, comes back
// as it was, whatever the locale.
char ascii_lower_char(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The rest of `line` after `keyword` (lower-case ASCII), matched with ASCII letters folded and
// followed by the line's end, a space or a tab; leading white space of the rest removed.
std::optional<std::string_view> strip_keyword_ci(std::string_view line, std::string_view keyword) {
  if (line.size() < keyword.size()) return std::nullopt;
  for (std::size_t i = 0; i < keyword.size(); ++i) {
    if (ascii_lower_char(line[i]) != keyword[i]) return std::nullopt;
  }
  // The keyword has to end at a word boundary: "participants" isn't taken for "participant",
  // because an "s" follows the eleven letters matched.
  if (line.size() > keyword.size() && line[keyword.size()] != ' ' && line[keyword.size()] != '\t') {
    return std::nullopt;
  }
  // A keyword alone on its line gives an empty view, not nullopt, so callers that need an operand
  // also test for emptiness. The view points into `line`.
  return trim_start(line.substr(keyword.size()));
}

// Exactly these three letters in any case; "ending" or "end x" closes nothing.
bool is_end_line(std::string_view line) {
  return line.size() == 3 && ascii_lower_char(line[0]) == 'e' && ascii_lower_char(line[1]) == 'n' &&
         ascii_lower_char(line[2]) == 'd';
}

// Trims, strips every leading and trailing quote or apostrophe, and trims again.
std::string normalize_participant_token(std::string_view name) {
  name = trim(name);
  while (!name.empty() && (name.front() == '"' || name.front() == '\'')) name.remove_prefix(1);
  while (!name.empty() && (name.back() == '"' || name.back() == '\'')) name.remove_suffix(1);
  // Can be empty, as for a name made of quotes alone. Each quote loop runs once, so quotes that
  // lie behind an inner space stay in the name.
  return std::string(trim(name));
}

// Keeps aliases in the order they were first met; empty names and repeats are dropped.
void push_unique_alias(std::vector<std::string>& aliases, const std::string& name) {
  if (name.empty()) return;
  for (const std::string& alias : aliases) {
    if (alias == name) return;
  }
  aliases.push_back(name);
}

// Steps by decoded character, not by byte, so that the test sees whole code points and never the
// middle of one.
bool has_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    Utf8Unit unit = decode_utf8(text, i);
    if (is_white_space(unit.scalar)) return true;
    i += unit.length;
  }
  return false;
}

// Reads "name" or "left as right", where either side may be the id. Both sides are kept as
// aliases, so later lines can use either.
SequenceParticipant parse_participant_declaration(std::string_view text, std::size_t line) {
  text = trim(text);
  if (text.empty()) fail_parse(line, "Expected participant name");
  // Splits at the first lower-case " as " with a space on both sides: "A as B as C" gives "A" and
  // "B as C".
  std::size_t as = text.find(" as ");
  if (as == std::string_view::npos) {
    std::string name = normalize_participant_token(text);
    if (name.empty()) fail_parse(line, "Expected participant name");
    return {name, name, {}};
  }
  std::string left = normalize_participant_token(text.substr(0, as));
  std::string right = normalize_participant_token(text.substr(as + 4));
  if (left.empty() || right.empty()) fail_parse(line, "Expected participant name");
  bool left_spaced = has_white_space(left);
  bool right_spaced = has_white_space(right);
  // A side without white space beats one with it: "Alice Smith as A" has the id "A" and the label
  // "Alice Smith". If both or neither have some, the side with fewer bytes is the id ("Bob as Al"
  // gives "Al"), and the left one on a tie.
  bool left_is_id = left_spaced != right_spaced ? !left_spaced : left.size() <= right.size();
  SequenceParticipant participant;
  participant.id = left_is_id ? left : right;
  participant.label = left_is_id ? right : left;
  push_unique_alias(participant.aliases, left);
  push_unique_alias(participant.aliases, right);
  return participant;
}

// The participants in order of first appearance, with an index from every name (id, label or
// alias) to the first participant that carries it, so that lookups stay fast on long diagrams.
class ParticipantList {
 public:
  explicit ParticipantList(std::vector<SequenceParticipant>& list) : list_(list) {}

  // Adds a declared participant, or folds it into the first existing one that shares a name;
  // returns its id.
  std::string merge(SequenceParticipant d) {
    std::optional<std::size_t> match;
    for (const std::string* name : names_of(d)) {
      auto it = first_with_name_.find(*name);
      // The names of one declaration may belong to different participants; the one that stands
      // earliest in the list wins, whichever name found it.
      if (it != first_with_name_.end() && (!match || it->second < *match)) match = it->second;
    }
    if (!match) {
      append(std::move(d));
      return list_.back().id;
    }
    std::size_t index = *match;
    SequenceParticipant& e = list_[index];
    // A label is filled in only while it still equals the id, as after a first use in a message.
    // With "A" known, "A as Alice" sets the label to "Alice"; a later "A as Alicia" adds just an
    // alias.
    if (e.label == e.id && d.label != d.id) {
      e.label = d.label;
      note_name(e.label, index);
    }
    for (const std::string* name : names_of(d)) {
      push_unique_alias(e.aliases, *name);
      // A name that pointed to a later participant now points to this one: with Bob at 0 and A at
      // 1, "A as Bob" makes "A" lead to Bob from here on.
      note_name(*name, index);
    }
    // This may differ from the id in the declaration: "Al as Bob" after "Bob" returns "Bob".
    // Callers have to go on with the returned id.
    return e.id;
  }

  // The id of the first participant with this name, appending a new one when there is none.
  std::string resolve(std::string_view raw) {
    std::string name = normalize_participant_token(raw);
    auto it = first_with_name_.find(name);
    if (it != first_with_name_.end()) return list_[it->second].id;
    // The label starts equal to the id, which is what lets a later declaration supply a better one
    // through merge().
    append({name, name, {}});
    return name;
  }

 private:
  // The pointers lead into `p` and hold only while it stays in place and its aliases are
  // unchanged.
  static std::vector<const std::string*> names_of(const SequenceParticipant& p) {
    std::vector<const std::string*> names{&p.id, &p.label};
    for (const std::string& alias : p.aliases) names.push_back(&alias);
    return names;
  }

  void note_name(const std::string& name, std::size_t index) {
    auto [it, inserted] = first_with_name_.emplace(name, index);
    // The lowest index is kept, so the order of calls doesn't matter. A participant just appended
    // has the highest index and never takes a name from an earlier one.
    if (!inserted && index < it->second) it->second = index;
  }

  void append(SequenceParticipant p) {
    list_.push_back(std::move(p));
    // The names are taken from the stored element, since `p` has been moved from by now.
    for (const std::string* name : names_of(list_.back())) note_name(*name, list_.size() - 1);
  }

  // Borrowed: this is the diagram's own vector. The indexes below stay right only while entries
  // are appended and none is removed or reordered.
  std::vector<SequenceParticipant>& list_;
  std::unordered_map<std::string, std::size_t> first_with_name_;
};

// Replaces each "#59;" by a semicolon: "a#59;b" becomes "a;b". Other text, other codes of this
// shape included, is copied as it stands.
std::string decode_sequence_text(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find("#59;", start);
    if (at == std::string_view::npos) break;
    out.append(text, start, at - start);
    out += ';';
    start = at + 4;
  }
  out.append(text, start);
  return out;
}

// The message counter, kept across lines: apply() takes what follows "autonumber", and number()
// puts the current number before a message's text and moves on.
struct AutoNumber {
  std::uint64_t next = 1;
  std::uint64_t step = 1;
  bool enabled = false;

  void apply(std::string_view rest) {
    std::vector<std::string_view> words = split_words(rest);
    // A bare "autonumber" switches numbering on and goes on from the current count; "off" keeps
    // `next` and `step`, so numbering can resume later.
    if (words.empty()) {
      enabled = true;
      return;
    }
    if (ascii_lower(words[0]) == "off") {
      enabled = false;
      return;
    }
    enabled = true;
    // "autonumber 10 5" numbers messages 10, 15, 20. A word that isn't a number leaves the value
    // it would have set unchanged, and numbering is on all the same.
    if (auto first = parse_uint64(words[0])) next = *first;
    if (words.size() > 1) {
      if (auto second = parse_uint64(words[1])) step = *second;
    }
  }

  std::string number(std::string text) {
    if (!enabled) return text;
    std::uint64_t n = next;
    // Compares against max - step, because next + step could wrap round to a small number; the
    // counter stays at the maximum once it gets there.
    next = next > std::numeric_limits<std::uint64_t>::max() - step
               ? std::numeric_limits<std::uint64_t>::max()
               : next + step;
    return text.empty() ? std::to_string(n) + "." : std::to_string(n) + ". " + text;
  }
};

struct ArrowToken {
  std::string_view token;
  bool dashed;
  SequenceArrowHead head;
  bool bidirectional;
};

// The order matters, since the shorter tokens are parts of longer ones. In "A-->>B", a search for
// "->>" before "-->>" would match one character late and leave "A-" as the sender. A new token has
// to stand before each one it contains.
constexpr std::array<ArrowToken, 10> kArrows = {{
    {"<<-->>", true, SequenceArrowHead::Filled, true},
    {"<<->>", false, SequenceArrowHead::Filled, true},
    {"-->>", true, SequenceArrowHead::Filled, false},
    {"->>", false, SequenceArrowHead::Filled, false},
    {"--x", true, SequenceArrowHead::Cross, false},
    {"-x", false, SequenceArrowHead::Cross, false},
    {"--)", true, SequenceArrowHead::Open, false},
    {"-)", false, SequenceArrowHead::Open, false},
    {"-->", true, SequenceArrowHead::NoHead, false},
    {"->", false, SequenceArrowHead::NoHead, false},
}};

// The views point into the line being parsed, so whatever outlives that line has to be copied, as
// the events do.
struct MessageLine {
  std::string_view sender;
  std::string_view receiver;
  std::string_view text;
  // Points into kArrows and is set in every result of parse_message_line.
  const ArrowToken* arrow;
  bool activate_receiver = false;
  bool deactivate_sender = false;
};

std::optional<MessageLine> parse_message_line(std::string_view line) {
  std::string_view left = line;
  std::string_view text;
  // The text is cut off at the first colon before arrows are looked for, so "A->>B: x --> y" keeps
  // the second arrow in its text. Later colons belong to the text too.
  if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    left = trim(line.substr(0, colon));
    text = trim(line.substr(colon + 1));
  } else {
    left = trim(line);
  }
  // The order of the table decides, not the position in the line: the first entry found anywhere
  // left of the colon is taken.
  for (const ArrowToken& arrow : kArrows) {
    std::size_t at = left.find(arrow.token);
    if (at == std::string_view::npos) continue;
    MessageLine message{trim(left.substr(0, at)), {}, text, &arrow};
    std::string_view after = trim(left.substr(at + arrow.token.size()));
    // One sign right after the arrow is a shorthand: "A->>+B" activates the receiver B, while
    // "B-->>-A" deactivates the sender B, not the A it stands before.
    if (!after.empty() && after.front() == '+') {
      message.activate_receiver = true;
      after.remove_prefix(1);
    } else if (!after.empty() && after.front() == '-') {
      message.deactivate_sender = true;
      after.remove_prefix(1);
    }
    message.receiver = trim(after);
    return message;
  }
  return std::nullopt;
}

struct FragmentKeyword {
  std::string_view keyword;
  FragmentKind kind;
};

// The order is free here, as strip_keyword_ci asks for a word boundary: "par" can't match a line
// that begins with "participant".
constexpr std::array<FragmentKeyword, 7> kFragmentKeywords = {{
    {"alt", FragmentKind::Alt},
    {"loop", FragmentKind::Loop},
    {"opt", FragmentKind::Opt},
    {"par", FragmentKind::Par},
    {"critical", FragmentKind::Critical},
    {"break", FragmentKind::Break},
    {"rect", FragmentKind::Rect},
}};

// Called only for lines that hold no message, so "loop ->> B: hi" is a message from a participant
// named "loop".
std::optional<SequenceEvent> parse_fragment_line(std::string_view line) {
  for (const FragmentKeyword& k : kFragmentKeywords) {
    if (auto rest = strip_keyword_ci(line, k.keyword)) {
      // What follows the keyword is the fragment's label and may be empty.
      return FragmentStart{std::string(*rest), k.kind};
    }
  }
  for (std::string_view keyword : {"else", "and", "option"}) {
    // Which of the three words was used isn't recorded; each one starts a new section with its
    // label.
    if (auto rest = strip_keyword_ci(line, keyword)) return FragmentSection{std::string(*rest)};
  }
  if (is_end_line(line)) return FragmentEnd{};
  return std::nullopt;
}

// The colours CSS names, in lower case: a box's first word that is one of them (in any case) is
// its colour.
constexpr std::array<std::string_view, 149> kNamedColours = {
    "aliceblue", "antiquewhite", "aqua", "aquamarine", "azure", "beige", "bisque", "black", "blanchedalmond",
    "blue", "blueviolet", "brown", "burlywood", "cadetblue", "chartreuse", "chocolate", "coral",
    "cornflowerblue", "cornsilk", "crimson", "cyan", "darkblue", "darkcyan", "darkgoldenrod", "darkgray",
    "darkgreen", "darkgrey", "darkkhaki", "darkmagenta", "darkolivegreen", "darkorange", "darkorchid", "darkred",
    "darksalmon", "darkseagreen", "darkslateblue", "darkslategray", "darkslategrey", "darkturquoise",
    "darkviolet", "deeppink", "deepskyblue", "dimgray", "dimgrey", "dodgerblue", "firebrick", "floralwhite",
    "forestgreen", "fuchsia", "gainsboro", "ghostwhite", "gold", "goldenrod", "gray", "green", "greenyellow",
    "grey", "honeydew", "hotpink", "indianred", "indigo", "ivory", "khaki", "lavender", "lavenderblush",
    "lawngreen", "lemonchiffon", "lightblue", "lightcoral", "lightcyan", "lightgoldenrodyellow", "lightgray",
    "lightgreen", "lightgrey", "lightpink", "lightsalmon", "lightseagreen", "lightskyblue", "lightslategray",
    "lightslategrey", "lightsteelblue", "lightyellow", "lime", "limegreen", "linen", "magenta", "maroon",
    "mediumaquamarine", "mediumblue", "mediumorchid", "mediumpurple", "mediumseagreen", "mediumslateblue",
    "mediumspringgreen", "mediumturquoise", "mediumvioletred", "midnightblue", "mintcream", "mistyrose",
    "moccasin", "navajowhite", "navy", "oldlace", "olive", "olivedrab", "orange", "orangered", "orchid",
    "palegoldenrod", "palegreen", "paleturquoise", "palevioletred", "papayawhip", "peachpuff", "peru", "pink",
    "plum", "powderblue", "purple", "rebeccapurple", "red", "rosybrown", "royalblue", "saddlebrown", "salmon",
    "sandybrown", "seagreen", "seashell", "sienna", "silver", "skyblue", "slateblue", "slategray",
    "slategrey", "snow", "springgreen", "steelblue", "tan", "teal", "thistle", "tomato", "turquoise",
    "violet", "wheat", "white", "whitesmoke", "yellow", "yellowgreen", "transparent"};

// A box line's colour and title: the first word when it is a colour (a hex colour, a colour
// CSS names, or rgb(...), rgba(...), hsl(...) or hsla(...), which may hold spaces), and the rest.
SequenceBox box_of(std::string_view rest) {
  SequenceBox box;
  rest = trim(rest);
  std::string_view colour;
  // Used for comparing only; the colour is cut from `rest` and keeps its spelling.
  const std::string lower = ascii_lower(rest);
  for (std::string_view function : {"rgb(", "rgba(", "hsl(", "hsla("}) {
    const std::size_t close = rest.find(')');
    // "rgb(200, 220, 255) Backend" gives the colour up to the first closing bracket and the title
    // "Backend". With no closing bracket the colour stays empty and the first word is tried
    // instead.
    if (lower.starts_with(function) && close != std::string_view::npos) colour = rest.substr(0, close + 1);
  }
  if (colour.empty() && !rest.empty()) {
    const std::string_view word = first_word(rest);
    const std::string name = ascii_lower(word);
    // Needs at least one hex digit after the "#"; how many there are isn't checked.
    const bool hex = word.size() > 1 && word.front() == '#' &&
                     word.find_first_not_of("0123456789abcdefABCDEF", 1) == std::string_view::npos;
    // "Blue Team" gives the colour "Blue" and the title "Team"; for "Backend" no colour is found
    // and the whole rest is the title.
    if (hex || std::find(kNamedColours.begin(), kNamedColours.end(), name) != kNamedColours.end()) colour = word;
  }
  if (!colour.empty()) box.colour = std::string(colour);
  // Works because the colour, when there is one, is a prefix of `rest`; an empty one cuts nothing
  // off.
  box.title = std::string(trim(rest.substr(colour.size())));
  return box;
}

// Handles one text per instance: the diagram is moved out at the end and the state isn't reset.
// Names go through resolve() or declared(), which keep the name index and the boxes in step with
// the participant list.
class SequenceParser {
 public:
  SequenceDiagram parse(std::string_view text) {
    bool header_seen = false;
    for (const SourceLine& line : source_lines(text)) {
      if (line.text.empty() || is_comment(line.text)) continue;
      if (!header_seen) {
        expect_declaration(line, "sequenceDiagram");
        header_seen = true;
        continue;
      }
      // Lines inside an accessibility block are dropped unread, up to and including the one with
      // the closing brace.
      if (skipping_accessibility_) {
        if (line.text.find('}') != std::string_view::npos) skipping_accessibility_ = false;
        continue;
      }
      statement(line.text, line.number);
    }
    // A diagram always leaves here with at least one participant. This push bypasses the name
    // index, which isn't consulted again.
    if (diagram_.participants.empty()) {
      diagram_.participants.push_back({"Participant", "Participant", {}});
    }
    // Has to wait until the last line is read: it reorders the participants, and the indexes in
    // participants_ would then point to the wrong ones.
    gather_boxes();
    return std::move(diagram_);
  }

 private:
  // A participant named; one met for the first time inside a box joins it.
  std::string resolve(std::string_view name) {
    // Growth of the list is the sign of a new participant. One that was known already doesn't join
    // the open box by being mentioned in it.
    const std::size_t known = diagram_.participants.size();
    std::string id = participants_.resolve(name);
    if (diagram_.participants.size() > known) join_open_box(id);
    return id;
  }

  // A participant declared; inside a box, it joins it, unless it stands in a box already.
  void declared(SequenceParticipant p) { join_open_box(participants_.merge(std::move(p))); }

  // The innermost open box and every box round it take the participant, which keeps the first
  // box it joined.
  void join_open_box(const std::string& id) {
    if (open_boxes_.empty()) return;
    // Closed boxes are searched as well, so a participant never ends up in two outermost boxes.
    for (const SequenceBox& box : diagram_.boxes) {
      if (std::find(box.participants.begin(), box.participants.end(), id) != box.participants.end()) return;
    }
    // Climbs by `parent`, which is empty for an outermost box. An outer box thus lists the members
    // of its inner ones too, and gather_boxes relies on that.
    for (std::optional<std::size_t> b = open_boxes_.back(); b; b = diagram_.boxes[*b].parent) {
      diagram_.boxes[*b].participants.push_back(id);
    }
  }

  // The members of each outermost box brought together, in the order the box declares them
  // (a box inside it holds a run of them), where the first of them in the list stands.
  void gather_boxes() {
    if (diagram_.boxes.empty()) return;
    std::map<std::string, std::size_t> box_of_id;
    std::map<std::string, const SequenceParticipant*> by_id;
    for (std::size_t b = 0; b < diagram_.boxes.size(); ++b) {
      if (diagram_.boxes[b].parent) continue;  // its members are its outermost box's
      for (const std::string& id : diagram_.boxes[b].participants) box_of_id[id] = b;
    }
    // The pointers lead into the current list, so the new order is built from copies and replaces
    // the list only after the loop.
    for (const SequenceParticipant& p : diagram_.participants) by_id[p.id] = &p;
    std::vector<SequenceParticipant> ordered;
    std::vector<bool> placed(diagram_.boxes.size(), false);
    for (const SequenceParticipant& p : diagram_.participants) {
      auto it = box_of_id.find(p.id);
      if (it == box_of_id.end()) {
        ordered.push_back(p);
        continue;
      }
      if (placed[it->second]) continue;
      placed[it->second] = true;
      // With the list A, B, C and a box that declares C and then A, meeting A places C and A; B
      // follows, and C is skipped, which gives C, A, B. The lookup can't miss, since boxes hold
      // only ids the list returned.
      for (const std::string& id : diagram_.boxes[it->second].participants) ordered.push_back(*by_id.at(id));
    }
    diagram_.participants = std::move(ordered);
  }

  // Tries the forms in turn and stops at the first that fits, so their order is part of the
  // grammar: keyword statements come before messages, and messages before fragments.
  void statement(std::string_view line, std::size_t number) {
    std::optional<std::string_view> rest;
    if ((rest = strip_keyword_ci(line, "participant")) ||
        (rest = strip_keyword_ci(line, "actor"))) {
      declared(parse_participant_declaration(*rest, number));
      return;
    }
    if ((rest = strip_keyword_ci(line, "create"))) {
      std::string_view declared_text = *rest;
      // The word after "create" is optional: "create participant B" and "create B" declare the
      // same participant, and no event records the creation.
      if (auto r = strip_keyword_ci(declared_text, "participant")) {
        declared_text = *r;
      } else if (auto a = strip_keyword_ci(declared_text, "actor")) {
        declared_text = *a;
      }
      declared(parse_participant_declaration(declared_text, number));
      return;
    }
    // Only makes sure the participant exists; no event is added. Without a name the line falls
    // through to the later forms, as it does for "activate" and "deactivate".
    if ((rest = strip_keyword_ci(line, "destroy")) && !rest->empty()) {
      resolve(*rest);
      return;
    }
    if ((rest = strip_keyword_ci(line, "box"))) {
      SequenceBox box = box_of(*rest);
      // The parent is read before the new box joins the stack, and its index is the size of the
      // list before the push.
      if (!open_boxes_.empty()) box.parent = open_boxes_.back();
      open_boxes_.push_back(diagram_.boxes.size());
      diagram_.boxes.push_back(std::move(box));
      return;
    }
    // An "end" closes a box only when no fragment is open. In "box", "loop", "end", "end" the
    // first goes on to the fragment code and brings the count to 0; the second closes the box.
    if (is_end_line(line) && !open_boxes_.empty() && open_fragments_ == 0) {
      open_boxes_.pop_back();
      return;
    }
    if ((rest = strip_keyword_ci(line, "note"))) {
      note(*rest, line, number);
      return;
    }
    if ((rest = strip_keyword_ci(line, "activate")) && !rest->empty()) {
      diagram_.events.push_back(Activate{resolve(*rest)});
      return;
    }
    if ((rest = strip_keyword_ci(line, "deactivate")) && !rest->empty()) {
      diagram_.events.push_back(Deactivate{resolve(*rest)});
      return;
    }
    if ((rest = strip_keyword_ci(line, "autonumber"))) {
      autonumber_.apply(*rest);
      return;
    }
    // "title: text" is read as a title too; "title:text" is not.
    if ((rest = strip_keyword_ci(line, "title")) || (rest = strip_keyword_ci(line, "title:"))) {
      std::string_view title = *rest;
      while (!title.empty() && title.front() == ':') title.remove_prefix(1);
      title = trim(title);
      // An empty title leaves an earlier one in place; otherwise the last title wins.
      if (!title.empty()) diagram_.title = decode_sequence_text(title);
      return;
    }
    std::string lower = ascii_lower(line);
    if (lower.starts_with("acctitle") || lower.starts_with("accdescr")) {
      // A brace opened and not closed on the same line starts a block that parse() skips; the
      // one-line forms end here.
      if (line.find('{') != std::string_view::npos && line.find('}') == std::string_view::npos) {
        skipping_accessibility_ = true;
      }
      return;
    }
    // Accepted and ignored, so such lines neither fail nor add participants.
    if (lower.starts_with("link ") || lower.starts_with("links ") ||
        lower.starts_with("properties ")) {
      return;
    }
    if (std::optional<MessageLine> message = parse_message_line(line)) {
      // The sender is resolved before the receiver, so that of two new names the sender gets the
      // earlier place in the list.
      std::string from = resolve(message->sender);
      std::string to = resolve(message->receiver);
      // The one place that takes a number, so notes and fragments don't use any up.
      diagram_.events.push_back(Message{from, to, autonumber_.number(std::string(message->text)),
                                        message->arrow->dashed, message->arrow->bidirectional,
                                        message->arrow->head});
      // The activation follows its message in the event list: "A->>+B" gives the message and then
      // Activate for B.
      if (message->activate_receiver) diagram_.events.push_back(Activate{to});
      if (message->deactivate_sender) diagram_.events.push_back(Deactivate{from});
      return;
    }
    if (std::optional<SequenceEvent> fragment = parse_fragment_line(line)) {
      if (std::holds_alternative<FragmentStart>(*fragment)) {
        ++open_fragments_;
      } else if (std::holds_alternative<FragmentEnd>(*fragment) && open_fragments_ > 0) {
        --open_fragments_;
      }
      diagram_.events.push_back(std::move(*fragment));
      return;
    }
    fail_parse(number, "Unrecognized sequenceDiagram line: " + std::string(line));
  }

  void note(std::string_view rest, std::string_view line, std::size_t number) {
    // `after` is dereferenced behind these calls, so this relies on fail_parse not returning.
    auto invalid = [&] { fail_parse(number, "Invalid Note syntax: " + std::string(line)); };
    NotePlacement placement = NotePlacement::Over;
    std::optional<std::string_view> after;
    if ((after = strip_keyword_ci(rest, "over"))) {
      placement = NotePlacement::Over;
    } else if (auto right = strip_keyword_ci(rest, "right")) {
      // Both words are needed: "right" without "of" leaves `after` empty, and the note is
      // rejected.
      after = strip_keyword_ci(*right, "of");
      placement = NotePlacement::RightOf;
    } else if (auto left = strip_keyword_ci(rest, "left")) {
      after = strip_keyword_ci(*left, "of");
      placement = NotePlacement::LeftOf;
    }
    if (!after) invalid();
    std::size_t colon = after->find(':');
    if (colon == std::string_view::npos) invalid();
    std::string_view who = trim(after->substr(0, colon));
    Note note{decode_sequence_text(trim(after->substr(colon + 1))), placement, {}, {}};
    std::size_t comma = who.find(',');
    // Only "over" takes two names, as in "Note over A,B: hi"; beside a participant a comma stays
    // part of the name. A note on one participant has it as both first and second.
    if (placement == NotePlacement::Over && comma != std::string_view::npos) {
      note.first = resolve(trim(who.substr(0, comma)));
      note.second = resolve(trim(who.substr(comma + 1)));
    } else {
      note.first = resolve(who);
      note.second = note.first;
    }
    diagram_.events.push_back(std::move(note));
  }

  // Has to be declared before participants_, which binds a reference to its vector; for the same
  // reason a parser mustn't be copied or moved.
  SequenceDiagram diagram_;
  ParticipantList participants_{diagram_.participants};
  AutoNumber autonumber_;
  std::vector<std::size_t> open_boxes_;  ///< the boxes open, outermost first
  // Fragments started and not yet ended; statement() uses it to tell whose "end" it has met.
  std::size_t open_fragments_ = 0;
  bool skipping_accessibility_ = false;
};

}  // namespace

SequenceDiagram parse_sequence_diagram(std::string_view text) {
  return SequenceParser().parse(text);
}

std::string render_sequence_diagram_to_svg(std::string_view text, const MermaidTheme& theme) {
  return render_sequence_layout(parse_sequence_diagram(text), theme);
}

}  // namespace orvex::diagram::sequence_diagram
