// Drawing diagrams in process and in the isolated child. The test program itself is the child
// (render_child_main.cpp), exactly as orvex-desktop is in the application.
#include "visuals/mermaid_render.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <future>
#include <regex>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "core/cancellation.h"
#include "core/error.h"
#include "core/files.h"
#include "support/eventually.h"
#include "support/errors.h"
#include "support/fake_program.h"
#include "support/roots.h"
#include "support/temp_dir.h"

namespace orvex::visuals::mermaid {
namespace {

namespace fs = std::filesystem;

// One small source per diagram kind the renderer draws.
const std::vector<std::pair<std::string, std::string>>& samples() {
  static const std::vector<std::pair<std::string, std::string>> all = {
      {"flowchart", "flowchart LR\n  A --> B\n"},
      {"sequence", "sequenceDiagram\n  Alice->>Bob: Hi\n"},
      {"class", "classDiagram\n  class Animal\n  Animal <|-- Dog\n"},
      {"state", "stateDiagram-v2\n  [*] --> Still\n  Still --> [*]\n"},
      {"er", "erDiagram\n  CUSTOMER ||--o{ ORDER : places\n"},
      {"c4", "C4Context\n  title System\n  Person(user, \"User\")\n"},
      {"sankey", "sankey-beta\nA,B,10\nB,C,5\n"},
      {"gantt", "gantt\n  dateFormat YYYY-MM-DD\n  section S\n  Task :a1, 2024-01-01, 3d\n"},
      {"git", "gitGraph\n  commit\n  branch dev\n  commit\n"},
      {"mindmap", "mindmap\n  root\n    child\n"},
      {"pie", "pie\n  \"A\" : 40\n  \"B\" : 60\n"},
      {"timeline", "timeline\n  2020 : start\n  2021 : next\n"},
      // The journey renderer labels its boxes with foreignObject, which the SVG check refuses.
      {"kanban", "kanban\nTodo\n  a\n"},
      {"requirement",
       "requirementDiagram\n  requirement r1 {\n    id: 1\n    text: t\n    risk: low\n    verifymethod: test\n  }\n"},
      {"xychart", "xychart-beta\nline [1, 2]\n"},
      {"quadrant", "quadrantChart\n  x-axis Low --> High\n  y-axis Low --> High\n  A: [0.3, 0.6]\n"},
      {"block", "block-beta\n  columns 2\n  a b\n"},
      {"packet", "packet-beta\n  0-15: \"Source\"\n"},
      {"radar", "radar-beta\n  axis a, b, c\n  curve x{1, 2, 3}\n"},
      {"info", "info\n"},
  };
  return all;
}

using test::error_chain;

class IsolatedRenderTest : public ::testing::Test {
 protected:
  IsolatedRenderTest() {
    env_.set("TMPDIR", tmp_.path().string());
    env_.unset(kInProcessVariable);
  }
  // The work folders this process left in the temporary directory.
  size_t leftovers() const {
    size_t n = 0;
    for (const auto& entry : fs::directory_iterator(tmp_.path())) {
      if (entry.path().filename().string().starts_with("orvex-mermaid-")) ++n;
    }
    return n;
  }
  fs::path fake_child(const std::string& script) { return test::write_fake_program(bin_.path(), "child", script); }
  // The render children of this test now, read from the process table: processes in the render
  // mode whose work folder lies in this test's temporary directory, leaving out their own forks
  // (a shell's, before it runs a command), which share their command line.
  size_t render_children() const {
    std::map<std::string, std::string> parents;  // the render processes' ids and their parents'
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string pid = entry.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::optional<std::string> command, stat;
      try {
        command = read_file_if_exists(entry.path() / "cmdline");
        stat = read_file_if_exists(entry.path() / "stat");
      } catch (const Error&) {
        continue;  // it ended meanwhile
      }
      if (!command || !stat || command->find(std::string(kHiddenModeArgument)) == std::string::npos ||
          command->find(tmp_.path().string() + "/orvex-mermaid-") == std::string::npos) {
        continue;
      }
      // After the name in brackets: the state, then the parent's id.
      std::istringstream fields(stat->substr(stat->rfind(')') + 1));
      std::string state, parent;
      fields >> state >> parent;
      parents[pid] = parent;
    }
    size_t n = 0;
    for (const auto& [pid, parent] : parents) n += parents.count(parent) == 0 ? 1 : 0;
    return n;
  }

  test::TempDir tmp_;
  test::TempDir bin_;
  test::ScopedEnv env_;
};

TEST_F(IsolatedRenderTest, EveryDiagramKindRendersInTheChild) {
  for (const auto& [kind, source] : samples()) {
    for (bool dark : {false, true}) {
      RenderedDiagram out = render_isolated(source, dark);
      EXPECT_EQ(diagram_kind_text(out.kind), kind);
      EXPECT_TRUE(out.svg.find("<svg") != std::string::npos) << kind;
      EXPECT_GT(out.width_px, 0u) << kind;
      EXPECT_GT(out.height_px, 0u) << kind;
      // The child draws with the same colours as the process would.
      EXPECT_EQ(out.svg, render_svg(source, dark).svg) << kind;
    }
  }
  RenderedDiagram dark = render_isolated(samples()[0].second, true);
  EXPECT_NE(dark.svg.find(diagram_theme(true).background), std::string::npos);
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(IsolatedRenderTest, ChildFailuresBecomeRenderErrors) {
  const std::string source = samples()[0].second;
  struct Case {
    std::string script;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"exit 1", "mermaid child exited 1"},
      {"kill -SEGV $$", "mermaid child exited -1"},
      // The child's refusal comes back in its own words, as one line of plain text.
      {"echo 'mermaid render failed: mermaid svg exceeds 16384px axis limit' >&2; exit 1",
       "mermaid svg exceeds 16384px axis limit"},
      {"echo noise >&2; echo 'mermaid render failed: mermaid svg exceeds 32 megapixels' >&2; exit 1",
       "mermaid svg exceeds 32 megapixels"},
      {"echo 'mermaid render failed: mermaid svg exceeds 2097152 bytes' >&2; exit 1", "mermaid svg exceeds 2097152 bytes"},
      {"echo 'mermaid render failed: Vurl Mermaid renderer: bad' >&2; exit 1", "Vurl Mermaid renderer: bad"},
      {"printf 'mermaid render failed:  a\\tb\\033[31m \\377 \\nrest' >&2; exit 1", "a b [31m \xef\xbf\xbd"},
      {"head -c 3000 /dev/zero | tr '\\0' x | sed 's/^/mermaid render failed: /' >&2; exit 1",
       std::string(kMaxChildMessageChars - 1, 'x') + "\u2026"},
      // Only a line the render mode wrote counts; without one the exit is all there is to say.
      {"echo 'mermaid svg exceeds 32 megapixels' >&2; exit 1", "mermaid child exited 1"},
      {"echo 'mermaid render failed: ' >&2; exit 1", "mermaid child exited 1"},
      {"echo 'mermaid render failed: mermaid svg exceeds 32 megapixels' >&2; exit 0", "mermaid child wrote no svg"},
      {"exit 0", "mermaid child wrote no svg"},
      {"printf '<svg><script>x</script></svg>' > \"$5\"", "generated svg contains forbidden construct <script"},
      {"printf '<html/>' > \"$5\"", "renderer produced non-svg output"},
      {"printf '<svg><path d=\"MNaN,0 L1,1\"/></svg>' > \"$5\"",
       "generated svg contains a number that is not finite in d"},
      // Whatever the child wrote, its size is measured here and its kind read from the source.
      {"printf '<svg width=\"30\" height=\"40\"/>' > \"$5\"", test::kNoError},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_chain([&] { render_isolated_with(fake_child(c.script), source, false); }), c.message) << c.script;
  }
  RenderedDiagram small = render_isolated_with(fake_child(cases.back().script), source, false);
  EXPECT_EQ(small.width_px, 30u);
  EXPECT_EQ(small.height_px, 40u);
  EXPECT_EQ(small.kind, DiagramKind::Flowchart);

  EXPECT_EQ(error_chain([&] { render_isolated_with(bin_.path() / "missing", source, false); }).rfind(
                "spawn mermaid child: spawn ", 0),
            0u);
  EXPECT_EQ(error_chain([&] { render_isolated_with(fake_child("exit 0"), "sankey\n", false); }),
            "unrecognized or unsupported Mermaid diagram prefix 'sankey'");
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(IsolatedRenderTest, ADrawingTooLargeIsRefusedWithTheSameMessageInTheChild) {
  // A chain of nodes from left to right, wider than any side may be.
  std::string source = "flowchart LR\n";
  for (int i = 0; i < 240; ++i) source += "  n" + std::to_string(i) + " --> n" + std::to_string(i + 1) + "\n";
  const std::string in_process = error_chain([&] { render_svg(source, false); });
  EXPECT_EQ(in_process, kSvgAxisRefusal);
  EXPECT_EQ(error_chain([&] { render_isolated(source, false); }), in_process);
  EXPECT_TRUE(is_size_refusal(in_process));
  EXPECT_FALSE(is_size_refusal("mermaid child exited 1"));
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(IsolatedRenderTest, ADrawingAsWideAsItsPaneIsMeasuredByItsViewBox) {
  // A git graph's root is "100%" wide: its size is its view's, 50 units a commit.
  std::string source = "gitGraph\n";
  for (int i = 0; i < 340; ++i) source += "  commit\n";
  EXPECT_EQ(error_chain([&] { render_svg(source, false); }), kSvgAxisRefusal);
  source = "gitGraph\n  commit\n  commit\n";
  const RenderedDiagram small = render_svg(source, false);
  EXPECT_GT(small.width_px, 100u);
  EXPECT_LT(small.width_px, 400u);
}

TEST_F(IsolatedRenderTest, FrontMatterIsReadInTheChildAsTheRendererReadsIt) {
  const std::string body = "flowchart BT\n  A[Source] --> B[Drawing]\n";
  const std::string plain = render_svg(body, false).svg;
  // A title is not drawn, and the application's colours win over the front matter's theme.
  for (const std::string& front : {std::string("---\ntitle: How a visual gets drawn\n---\n"),
                                   std::string("---\nconfig:\n  theme: dark\n---\n"),
                                   std::string("\n---\nconfig:\n  theme: forest\n---\n%%{init: {}}%%\n")}) {
    EXPECT_EQ(diagram_kind_text(validate_source(front + body)), "flowchart") << front;
    RenderedDiagram out = render_isolated(front + body, false);
    EXPECT_EQ(out.kind, DiagramKind::Flowchart);
    EXPECT_EQ(out.svg, plain) << front;
  }
  // The settings the flowchart honours are drawn as in process.
  const std::string spaced = "---\nconfig:\n  fontSize: 16\n  flowchart:\n    padding: 30\n    rankSpacing: 80\n---\n" + body;
  RenderedDiagram out = render_isolated(spaced, true);
  EXPECT_NE(out.svg, render_svg(body, true).svg);
  EXPECT_EQ(out.svg, render_svg(spaced, true).svg);
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(IsolatedRenderTest, ARefusalReachesTheCallerInTheRenderersOwnWords) {
  struct Case {
    std::string source;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"gitGraph\n  commit\n  cherry-pick id: \"x\"\n",
       "Vurl Mermaid renderer: Parse error at line 3: Unrecognized gitGraph command: cherry-pick"},
      {"---\ntitle: T\n---\nflowchart TD\n  A --> B\n  B --o\n", "Vurl Mermaid renderer: Parse error at line 3: Invalid edge syntax: --o"},
      {"graph XY\n  A --> B\n", "Vurl Mermaid renderer: Invalid graph direction: XY"},
      // What no drawing can hold is refused by name before anything is laid out.
      {"---\nconfig:\n  flowchart:\n    padding: 100000\n---\nflowchart LR\n  A --> B\n",
       "Vurl Mermaid renderer: Configuration error: config.flowchart.padding is 100000; a drawing can use at most 16384"},
      {"---\nconfig:\n  flowchart:\n    nodeSpacing: 4294967295\n    rankSpacing: 4294967295\n---\n"
       "flowchart TD\n  A --> B\n  A --> C\n  B --> C\n",
       "Vurl Mermaid renderer: Configuration error: config.flowchart.nodeSpacing is 4294967295; a drawing can use at "
       "most 16384"},
      {"---\nconfig:\n  fontSize: 1e308\n---\nflowchart LR\n  A --> B\n",
       "Vurl Mermaid renderer: Configuration error: config.fontSize is 1e+308; a drawing can use at most 16384"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_chain([&] { render_isolated(c.source, false); }), c.message) << c.source;
    EXPECT_EQ(error_chain([&] { render_svg(c.source, true); }), c.message) << c.source;
  }
  EXPECT_EQ(leftovers(), 0u);
}

// What a drawing may allocate in the child is bounded; the bound counts only the drawing's own
// memory, so a small diagram draws under a bound far too small for a large one.
TEST_F(IsolatedRenderTest, TheChildsMemoryIsBounded) {
  std::string large = "flowchart TD\n";
  for (unsigned i = 0, seed = 1; i < 600; ++i) {
    seed = seed * 1103515245u + 12345u;
    large += "  n" + std::to_string((seed >> 8) % 300) + " --> n" + std::to_string((seed >> 20) % 300) + "\n";
  }
  env_.set(kChildMemoryVariable, "4");
  EXPECT_EQ(error_chain([&] { render_isolated(large, false); }), "mermaid render ran out of memory (it may use 4 MiB)");
  EXPECT_EQ(render_isolated(samples()[0].second, false).svg, render_svg(samples()[0].second, false).svg);
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(IsolatedRenderTest, AChildIsKilledForItsWorkOrAtTheBackstop) {
  using std::chrono::milliseconds;
  struct Case {
    std::string script;
    WorkLimit limits;
    std::string message;
    bool cpu;
  };
  const std::vector<Case> cases = {
      // A drawing that never ends by working stops at the product's own CPU budget...
      // It advises what the size refusals advise.
      {"while :; do :; done", kChildLimits,
       "mermaid render timed out after 3000ms; draw part of the diagram, or split it into several diagrams with "
       "fewer nodes each",
       true},
      // ...and one that waits without working at the wall-clock backstop.
      {"exec sleep 600", WorkLimit{milliseconds(10000), milliseconds(300)},
       "mermaid render timed out after 300ms of wall-clock time", false},
  };
  for (const Case& c : cases) {
    try {
      render_isolated_with(fake_child(c.script), samples()[0].second, false, c.limits);
      ADD_FAILURE() << c.script << " was not stopped";
    } catch (const Error& e) {
      EXPECT_EQ(e.chain(), c.message);
      ASSERT_TRUE(error_is<TimedOut>(e)) << c.script;
      EXPECT_EQ(e.find<TimedOut>()->cpu, c.cpu) << c.script;
      EXPECT_TRUE(is_time_limit_failure(e.message()));
    }
  }
  EXPECT_FALSE(is_time_limit_failure("mermaid child exited -1"));
  EXPECT_EQ(leftovers(), 0u);
}

// A busy machine slows a child on the clock, not in its own work: one held stopped for longer
// than the CPU budget still draws.
TEST_F(IsolatedRenderTest, AChildHeldStoppedStillDraws) {
  const fs::path pid_file = bin_.path() / "pid";
  const fs::path child = fake_child("echo $$ > '" + pid_file.string() + ".new'\n" +
                                    "mv '" + pid_file.string() + ".new' '" + pid_file.string() + "'\n" +
                                    "kill -STOP $$\n" + "exec '" + fs::read_symlink("/proc/self/exe").string() +
                                    "' \"$@\"\n");
  auto drawing = std::async(std::launch::async, [&] { return render_isolated_with(child, samples()[0].second, false); });

  pid_t pid = 0;
  auto stopped = [&] {
    std::optional<std::string> text = read_file_if_exists(pid_file);
    if (!text) return false;
    pid = std::stoi(*text);
    std::optional<std::string> stat = read_file_if_exists("/proc/" + std::to_string(pid) + "/stat");
    return stat && stat->size() > stat->rfind(')') + 2 && (*stat)[stat->rfind(')') + 2] == 'T';
  };
  ASSERT_TRUE(test::eventually(stopped, std::chrono::minutes(2)));
  std::this_thread::sleep_for(kChildTimeLimit + std::chrono::seconds(1));
  ASSERT_EQ(::kill(pid, SIGCONT), 0);

  RenderedDiagram out = drawing.get();
  EXPECT_EQ(out.svg, render_svg(samples()[0].second, false).svg);
  EXPECT_EQ(leftovers(), 0u);
}

// Renders started together draw a few at a time: while the children that run cannot finish, the
// others wait for their turn without a child; then every render finishes, and no more children
// than the bound ever ran at once.
TEST_F(IsolatedRenderTest, RendersStartedTogetherTakeTurns) {
  const std::size_t bound = render_child_limit();
  ASSERT_GE(bound, 1u);
  const std::size_t renders = std::max<std::size_t>(12, bound + 4);
  const fs::path gate = bin_.path() / "open";
  const fs::path child = fake_child("while [ ! -e '" + gate.string() + "' ]; do sleep 0.01; done\nexec '" +
                                    fs::read_symlink("/proc/self/exe").string() + "' \"$@\"\n");
  const std::string source = samples()[0].second;
  std::vector<std::future<RenderedDiagram>> drawings;
  for (std::size_t i = 0; i < renders; ++i) {
    drawings.push_back(std::async(std::launch::async, [&] { return render_isolated_with(child, source, false); }));
  }
  // Until the gate opens no child can end: the bound's worth run and the rest wait their turn.
  ASSERT_TRUE(test::eventually([&] {
    const RenderQueue queue = render_queue();
    return render_children() > bound || (queue.running == bound && queue.waiting == renders - bound &&
                                          render_children() == bound);
  }));
  EXPECT_EQ(render_children(), bound);

  std::ofstream(gate.string()) << "open";
  std::size_t most = 0;
  for (std::future<RenderedDiagram>& drawing : drawings) {
    while (drawing.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      most = std::max(most, render_children());
    }
    EXPECT_EQ(drawing.get().svg, render_svg(source, false).svg);
  }
  EXPECT_LE(most, bound);
  EXPECT_EQ(render_queue().running + render_queue().waiting, 0u);
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(IsolatedRenderTest, TheInProcessSwitch) {
  // Without a usable temporary directory only the in-process path can draw.
  env_.set("TMPDIR", (tmp_.path() / "missing").string());
  for (const char* value : {"1", "true", "TRUE"}) {
    env_.set(kInProcessVariable, value);
    EXPECT_EQ(error_chain([&] { render_isolated(samples()[0].second, false); }), test::kNoError) << value;
  }
  env_.set(kInProcessVariable, "yes");
  EXPECT_NE(error_chain([&] { render_isolated(samples()[0].second, false); }), test::kNoError);
}

TEST(RenderSvg, RefusalsBeforeAndAfterDrawing) {
  EXPECT_EQ(error_chain([] { render_svg("%% nothing\n", false); }), "mermaid source is empty");
  std::string message = error_chain([] { render_svg("graph XY\nA-->B\n", false); });
  EXPECT_TRUE(message.starts_with("Vurl Mermaid renderer: ")) << message;
  RenderedDiagram light = render_svg("graph TD\nA-->B\n", false);
  EXPECT_EQ(light.kind, DiagramKind::Flowchart);
  EXPECT_NE(light.svg.find("background-color: #ffffff"), std::string::npos);
}

// The attributes of `svg` that stand for numbers and hold an infinity or a not-a-number.
std::string non_finite_numbers(const std::string& svg) {
  static const std::regex attribute(R"re(\s([a-zA-Z-]+)\s*=\s*"([^"]*)")re");
  static const std::regex non_finite(R"re(\b(nan|inf|infinity)\b)re", std::regex::icase);
  static const std::set<std::string> numeric = {"x",  "y",  "x1", "y1", "x2", "y2",     "cx",        "cy",
                                                "r",  "rx", "ry", "dx", "dy", "width",  "height",    "d",
                                                "points", "transform", "viewBox", "font-size", "stroke-width"};
  std::string found;
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), attribute); it != std::sregex_iterator(); ++it) {
    const std::string name = (*it)[1], value = (*it)[2];
    if (numeric.count(name) && std::regex_search(value, non_finite)) found += name + "=\"" + value + "\" ";
  }
  return found;
}

// Numbers past what a drawing can hold (an overflow, an infinity written out) never reach a
// drawing that is kept, whatever the kind: the renderer leaves them out or the drawing is refused.
TEST(RenderSvg, NoDrawingHoldsANumberThatIsNotFinite) {
  std::vector<std::string> sources = {
      "radar-beta\naxis a, b, c\ncurve x{1e306, 1, 2}\ncurve y{1, 2, 3}\n",
      "radar-beta\naxis a, b, c\ncurve x{inf, 1, 2}\n",
      "pie\n\"A\" : 1e308\n\"B\" : 1e308\n",
      "xychart-beta\nbar [1e308, -1e308]\nline [1e308, 1e308]\n",
      "sankey-beta\nA,B,1e308\nA,C,1e308\n",
      "quadrantChart\nx-axis Low --> High\ny-axis Low --> High\nA: [1e308, 0.5]\n",
      "gantt\ndateFormat YYYY-MM-DD\nsection S\nT :a1, 2024-01-01, 99999999d\n",
  };
  for (const auto& [kind, source] : samples()) sources.push_back(source);
  for (const std::string& source : sources) {
    std::string svg;
    try {
      svg = render_svg(source, false).svg;
    } catch (const Error&) {
      continue;  // refused: nothing is kept
    }
    EXPECT_EQ(non_finite_numbers(svg), "") << source;
  }
}

}  // namespace
}  // namespace orvex::visuals::mermaid
