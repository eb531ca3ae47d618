// The files that links in a conversation may open: inside the workspace or an attached folder,
// whichever way the link writes them, and nothing else.
#include "scope/linked_file.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/error.h"
#include "support/temp_dir.h"

namespace orvex::scope {
namespace {

TEST(LinkedFile, OpensOnlyFilesTheConversationMayRead) {
  test::TempDir tmp;
  std::filesystem::create_directories(tmp / "work" / "src");
  std::filesystem::create_directories(tmp / "data");
  // The name starts with "work" but is a sibling, so a plain text-prefix check against the
  // workspace would wrongly let its files through.
  std::filesystem::create_directories(tmp / "work-other");
  std::ofstream(tmp / "work" / "src" / "main.cpp") << "int main() {}";
  std::ofstream(tmp / "work" / "my notes.md") << "notes";
  std::ofstream(tmp / "data" / "table.csv") << "a,b";
  std::ofstream(tmp / "work-other" / "secret.txt") << "no";
  std::ofstream(tmp / "outside.txt") << "no";
  // The link lies inside the workspace and its target outside. It is refused only if links are
  // resolved before containment is checked.
  std::filesystem::create_symlink(tmp / "outside.txt", tmp / "work" / "escape.txt");
  // Results are compared as text, so the roots must be canonical too; the temporary folder may
  // itself sit behind a link.
  const std::string work = std::filesystem::canonical(tmp / "work").string();
  const std::string data = std::filesystem::canonical(tmp / "data").string();
  // The scope is filled in by hand, as the check needs only the workspace and the attachment
  // paths, not a database.
  ConversationWorkspaceScope scope;
  scope.workspace = work;
  scope.attachments.push_back({.path = data});
  const std::string main_cpp = work + "/src/main.cpp";

  struct Case {
    std::string target;
    std::string opened;  // empty: refused with `refusal`
    std::string refusal;
  };
  // A link is cut at "#" or "?", percent-decoded and resolved against the workspace:
  // "./src/../src/main.cpp#L10" loses "#L10" and ends at src/main.cpp. "?x=1" and "#top" have
  // nothing left after the cut. A file URL may name no host or localhost, but no other computer.
  const Case cases[] = {
      {"src/main.cpp", main_cpp, ""},
      {"./src/../src/main.cpp#L10", main_cpp, ""},
      {"src/main.cpp?plain=1", main_cpp, ""},
      {main_cpp, main_cpp, ""},
      {"file://" + main_cpp, main_cpp, ""},
      {"file://localhost" + main_cpp, main_cpp, ""},
      {"my%20notes.md", work + "/my notes.md", ""},
      {data + "/table.csv", data + "/table.csv", ""},
      {"/", "", "/ lies outside the folders this conversation may read"},
      {"?x=1", "", "the link names no file"},
      {"#top", "", "the link names no file"},
      {"../work-other/secret.txt", "", "lies outside the folders this conversation may read"},
      {"escape.txt", "", "outside.txt lies outside the folders this conversation may read"},
      {"/etc/passwd", "", "/etc/passwd lies outside the folders this conversation may read"},
      {"file://example.com" + main_cpp, "", "only files on this computer open from a link"},
      {"src/missing.cpp", "", work + "/src/missing.cpp does not exist"},
      {"src", "", work + "/src is not a file"},
  };
  for (const Case& c : cases) {
    if (!c.opened.empty()) {
      EXPECT_EQ(linked_file(scope, c.target), c.opened) << c.target;
      continue;
    }
    try {
      linked_file(scope, c.target);
      ADD_FAILURE() << c.target << " was not refused";
    } catch (const Error& refused) {
      // A substring is enough because some rows give only the end of the message. For escape.txt
      // that end is "outside.txt ...", so the refusal names the link's target, not the link.
      EXPECT_NE(std::string(refused.what()).find(c.refusal), std::string::npos) << c.target << ": " << refused.what();
    }
  }
}

}  // namespace
}  // namespace orvex::scope
