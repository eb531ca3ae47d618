#include "context/commands.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "context/settings.h"
#include "context/snapshot.h"
#include "context/skills.h"
#include "core/json.h"
#include "support/command_harness.h"
#include "support/files.h"
#include "support/no_rename_flags.h"
#include "support/outside_files.h"
#include "support/roots.h"

namespace orvex::context {
namespace {

namespace fs = std::filesystem;

std::string args(const nlohmann::json& value) { return value.dump(); }

class ContextCommandsTest : public ::testing::Test {
 protected:
  nlohmann::ordered_json snapshot_of(const std::string& command, nlohmann::json arguments) {
    nlohmann::ordered_json reply = rows.result(command, args(arguments));
    EXPECT_TRUE(rows.mismatches(command, reply).empty()) << reply.dump();
    return reply;
  }

  test::TempRoots roots;
  test::CommandHarness rows{register_commands};
  std::string workspace = (roots.root() / "work" / "repo").string();
};

TEST_F(ContextCommandsTest, SnapshotOfAFolderThatDoesNotExist) {
  const nlohmann::ordered_json snap = snapshot_of("context_snapshot", {{"workspace", workspace}});
  std::vector<std::string> keys;
  for (const auto& item : snap.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"forgewayAgents", "workspaceAgents", "cookbooks", "skills", "mcpGroups"}));

  const nlohmann::ordered_json& builtin = snap["forgewayAgents"];
  EXPECT_EQ(builtin["path"], "bundled://FORGEWAY_AGENTS.md");
  EXPECT_EQ(builtin["state"], "bundled");
  EXPECT_EQ(builtin["editable"], false);
  EXPECT_EQ(builtin["version"], "0.4.0");
  EXPECT_TRUE(builtin["content"].get<std::string>().starts_with("# Forgeway collaboration context\n"));

  EXPECT_EQ(json::dump_compact(snap["workspaceAgents"]),
            json::dump_compact(nlohmann::ordered_json{{"path", workspace + "/AGENTS.md"},
                                                      {"content", ""},
                                                      {"state", "absent"},
                                                      {"editable", true},
                                                      {"version", nullptr}}));
  EXPECT_EQ(snap["cookbooks"]["phase"], "off");
  EXPECT_EQ(snap["skills"].size(), 9u);
  for (const auto& group : snap["mcpGroups"]) EXPECT_EQ(group["enabled"], true);
  EXPECT_FALSE(fs::exists(workspace));
  EXPECT_FALSE(fs::exists(settings_path()));
}

TEST_F(ContextCommandsTest, WorkspaceAgentsUpdateCreatesTheFolderAndShowsTheFile) {
  nlohmann::ordered_json snap =
      snapshot_of("context_workspace_agents_update", {{"workspace", workspace}, {"content", "# Repo rules\n"}});
  EXPECT_EQ(test::slurp(fs::path(workspace) / "AGENTS.md"), "# Repo rules\n");
  EXPECT_EQ(snap["workspaceAgents"]["state"], "overriding");
  EXPECT_EQ(snap["workspaceAgents"]["content"], "# Repo rules\n");

  snap = snapshot_of("context_workspace_agents_update", {{"workspace", workspace}, {"content", "  \n\t\n"}});
  EXPECT_EQ(snap["workspaceAgents"]["state"], "empty");
  EXPECT_EQ(snap["workspaceAgents"]["content"], "  \n\t\n");
  snap = snapshot_of("context_workspace_agents_update", {{"workspace", workspace}, {"content", ""}});
  EXPECT_EQ(snap["workspaceAgents"]["state"], "empty");
  EXPECT_TRUE(fs::exists(fs::path(workspace) / "AGENTS.md"));
  EXPECT_FALSE(fs::exists(settings_path()));

  // A link the user made to another file stays a link; the file it names gets the text.
  fs::remove(fs::path(workspace) / "AGENTS.md");
  fs::create_symlink("CLAUDE.md", fs::path(workspace) / "AGENTS.md");
  snap = snapshot_of("context_workspace_agents_update", {{"workspace", workspace}, {"content", "shared"}});
  EXPECT_TRUE(fs::is_symlink(fs::path(workspace) / "AGENTS.md"));
  EXPECT_EQ(test::slurp(fs::path(workspace) / "CLAUDE.md"), "shared");
  EXPECT_EQ(snap["workspaceAgents"]["content"], "shared");
}

// The agent (or an editor) may write AGENTS.md while the user edits it in the view: a save made
// from the text the user opened is refused once the file holds something else, and the file
// keeps what was written meanwhile.
TEST_F(ContextCommandsTest, AnUpdateFromATextTheFileNoLongerHoldsIsRefused) {
  const fs::path agents = fs::path(workspace) / "AGENTS.md";
  auto update = [&](const std::string& content, const std::string& base) {
    return rows.call("context_workspace_agents_update", args({{"workspace", workspace}, {"content", content}, {"base", base}}));
  };
  // No file yet reads as the empty text.
  EXPECT_TRUE(update("# mine\n", "").ok);
  EXPECT_EQ(test::slurp(agents), "# mine\n");

  test::spit(agents, "# written by the agent\n");
  for (const std::string& stale : {std::string("# mine\n"), std::string("")}) {
    const test::PageAnswer refused = update("# mine, edited\n", stale);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.code(), "io");
    EXPECT_EQ(refused.message(), "AGENTS.md changed since it was read (the agent or another program wrote it); it is not written");
    EXPECT_EQ(test::slurp(agents), "# written by the agent\n");
  }
  // Made from what the file holds now, the save goes in.
  EXPECT_TRUE(update("# mine, edited\n", "# written by the agent\n").ok);
  EXPECT_EQ(test::slurp(agents), "# mine, edited\n");
}

// Another program renames its own AGENTS.md into place the moment the view's save has its new
// text ready beside the file (a write it learns of through inotify): whichever lands first, the
// other program's text is what the file holds afterwards. A save that compared, then renamed,
// replaced that text unseen whenever the rename fell between the two; so it did where the file
// system cannot swap two files in one step (renameat2 with its flags answering EINVAL, as on NFS,
// CIFS and FUSE mounts), the case run in a child under a filter that makes it so.
TEST_F(ContextCommandsTest, ATextRenamedIntoPlaceDuringASaveIsNeverReplacedUnseen) {
  const fs::path repo(workspace);
  const fs::path agents = repo / "AGENTS.md";
  const fs::path aside = roots.root() / "work" / "writer";
  fs::create_directories(aside);
  constexpr int kRounds = 40;
  // The rounds of the race; what went wrong, or nothing.
  auto race = [&]() -> std::string {
    std::string wrong;
    for (int round = 0; round < kRounds; ++round) {
      const std::string base = "base " + std::to_string(round) + "\n";
      const std::string theirs = "written by the other program " + std::to_string(round) + "\n";
      test::spit(agents, base);
      test::spit(aside / "AGENTS.md", theirs);
      const int watch = ::inotify_init1(IN_CLOEXEC);
      if (watch < 0 || ::inotify_add_watch(watch, repo.c_str(), IN_CREATE) < 0) return "no inotify";
      std::thread other([&] {
        // Waits for the save's file beside AGENTS.md (for ten seconds at most), then renames.
        alignas(struct inotify_event) char buffer[4096];
        for (bool seen = false; !seen;) {
          pollfd ready{watch, POLLIN, 0};
          if (::poll(&ready, 1, 10'000) <= 0) break;
          const ssize_t n = ::read(watch, buffer, sizeof buffer);
          for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
            seen = seen || (event->len > 0 && std::string_view(event->name).starts_with(".AGENTS.md."));
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
          }
        }
        fs::rename(aside / "AGENTS.md", agents);
      });
      try {
        context_workspace_agents_update(workspace, "the user's\n", base);
      } catch (const std::exception&) {
        // Refused: the file changed since it was read.
      }
      other.join();
      ::close(watch);
      if (test::slurp(agents) != theirs) wrong += "round " + std::to_string(round) + ": the other program's text was replaced unseen; ";
    }
    // Nothing of the saves is left beside the file.
    if (test::names_in(repo) != std::vector<std::string>{"AGENTS.md"}) wrong += "left beside the file";
    return wrong;
  };
  EXPECT_EQ(race(), "");
  EXPECT_EQ(test::run_in_child([&]() -> std::string {
              if (!test::refuse_rename_flags()) return "no seccomp filter could be installed";
              if (::renameat2(AT_FDCWD, agents.c_str(), AT_FDCWD, agents.c_str(), RENAME_EXCHANGE) == 0 || errno != EINVAL) {
                return "the filter left RENAME_EXCHANGE working";
              }
              return race();
            }),
            "")
      << "where the file system cannot swap";
}

// Where the file system can neither swap two names nor link a second one (exFAT answers linkat
// with EPERM, some FUSE mounts with EOPNOTSUPP), a save still replaces the file: after every save
// it holds the old or the new text and it is never missing meanwhile, for a reader that looks all
// the while. A save whose process ended after it moved the text aside leaves a hidden aside file;
// the next read puts it back where the file is missing. Run in children under a filter that makes
// the file system so, and on the test's own.
TEST_F(ContextCommandsTest, ASaveWithoutSwapOrLinksNeverLosesTheFile) {
  const fs::path repo(workspace);
  const fs::path agents = repo / "AGENTS.md";
  auto saves = [&]() -> std::string {
    std::string wrong;
    fs::remove_all(repo);
    context_workspace_agents_update(workspace, "text 0\n", std::string_view(""));
    std::atomic<bool> done{false};
    std::atomic<int> missing{0};
    std::thread reader([&] {
      while (!done) {
        struct stat info {};
        if (::stat(agents.c_str(), &info) != 0) ++missing;
      }
    });
    std::string held = "text 0\n";
    for (int round = 1; round <= 30; ++round) {
      const std::string next = "text " + std::to_string(round) + "\n";
      try {
        context_workspace_agents_update(workspace, next, std::string_view(held));
        held = next;
      } catch (const std::exception& e) {
        wrong += "round " + std::to_string(round) + " refused: " + e.what() + "; ";
      }
      if (!fs::exists(agents) || test::slurp(agents) != held) wrong += "round " + std::to_string(round) + ": not the text saved; ";
    }
    // A save from a text the file no longer holds is refused and leaves it.
    try {
      context_workspace_agents_update(workspace, "stale\n", std::string_view("text 0\n"));
      wrong += "a stale save went in; ";
    } catch (const std::exception&) {
    }
    done = true;
    reader.join();
    if (missing > 0) wrong += "the file was missing " + std::to_string(missing.load()) + " times; ";
    if (!fs::exists(agents) || test::slurp(agents) != held) wrong += "the stale save changed the file; ";
    if (test::names_in(repo) != std::vector<std::string>{"AGENTS.md"}) wrong += "left beside the file; ";

    // What a save killed between its moving aside and its link leaves (its process gone).
    fs::remove(agents);
    test::spit(repo / ".AGENTS.md.aside-999999999-0-0a1b2c", "# the user's rules\n");
    const ContextSnapshot shown = snapshot(workspace);
    if (shown.workspace_agents.content != "# the user's rules\n") wrong += "the aside text was not shown; ";
    if (!fs::exists(agents) || test::slurp(agents) != "# the user's rules\n") wrong += "the aside text was not put back; ";
    if (test::names_in(repo) != std::vector<std::string>{"AGENTS.md"}) wrong += "the aside file stayed; ";
    return wrong;
  };
  EXPECT_EQ(saves(), "") << "on the test's own file system";
  for (const int error : {EPERM, EOPNOTSUPP}) {
    EXPECT_EQ(test::run_in_child([&]() -> std::string {
                if (!test::refuse_rename_flags(error)) return "no seccomp filter could be installed";
                const fs::path other = roots.root() / "link-probe";
                test::spit(other, "x");
                if (::linkat(AT_FDCWD, other.c_str(), AT_FDCWD, (other.string() + "2").c_str(), 0) == 0 || errno != error) {
                  return "the filter left links working";
                }
                return saves();
              }),
              "")
        << "linkat answering " << ::strerrordesc_np(error);
  }
}

// A repository can bring an AGENTS.md that this view cannot show as text: over 1 MiB, or not
// UTF-8. It shows in a state of its own, without content and not editable, and an update (even
// an empty text) is refused with its reason, leaving the file as it was; so does a link within
// the workspace to such a file.
TEST_F(ContextCommandsTest, AnAgentsFileThatCannotBeShownIsNeverReplaced) {
  const fs::path agents = fs::path(workspace) / "AGENTS.md";
  struct Case {
    std::string name;
    std::string bytes;
    bool through_link;
    std::string state;
    std::string refusal;
  };
  const std::string large = "# Rules\n" + std::string((2 << 20) + 3, 'x');
  const std::string latin1 = "# R\xe8gles du d\xe9p\xf4t\n";
  const Case cases[] = {
      {"2 MiB of text", large, false, "too_large", "AGENTS.md is larger than 1 MiB; it is not written"},
      {"Latin-1 text", latin1, false, "not_utf8", "AGENTS.md is not UTF-8 text; it is not written"},
      {"a link to Latin-1 text", latin1, true, "not_utf8", "AGENTS.md is not UTF-8 text; it is not written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(workspace);
    const fs::path file = c.through_link ? fs::path(workspace) / "CLAUDE.md" : agents;
    test::spit(file, c.bytes);
    if (c.through_link) fs::create_symlink("CLAUDE.md", agents);

    const nlohmann::ordered_json shown = snapshot_of("context_snapshot", {{"workspace", workspace}})["workspaceAgents"];
    EXPECT_EQ(shown["state"], c.state);
    EXPECT_EQ(shown["editable"], false);
    EXPECT_EQ(shown["content"], "");
    for (const char* content : {"", "# mine\n"}) {
      const test::PageAnswer a =
          rows.call("context_workspace_agents_update", args({{"workspace", workspace}, {"content", content}}));
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.code(), "io");
      EXPECT_EQ(a.message(), c.refusal);
    }
    EXPECT_TRUE(test::slurp(file) == c.bytes) << "the file was changed";
    EXPECT_EQ(fs::is_symlink(agents), c.through_link);
  }
  // A FIFO or a folder there is no file at all: shown as such, and a save (from the empty text
  // the view showed) is refused saying so, leaving it in place.
  for (test::Planted kind : {test::Planted::fifo, test::Planted::folder}) {
    SCOPED_TRACE(test::planted_name(kind));
    fs::remove_all(workspace);
    test::plant(agents, kind, 0);
    const nlohmann::ordered_json shown = snapshot_of("context_snapshot", {{"workspace", workspace}})["workspaceAgents"];
    EXPECT_EQ(shown["state"], "not_a_file");
    EXPECT_EQ(shown["editable"], false);
    const test::PageAnswer a =
        rows.call("context_workspace_agents_update", args({{"workspace", workspace}, {"content", "# mine\n"}, {"base", ""}}));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.message(), "AGENTS.md is " + test::planted_refusal(kind, 1 << 20) + "; it is not written");
    EXPECT_EQ(fs::is_directory(agents), kind == test::Planted::folder);
    EXPECT_EQ(fs::is_fifo(agents), kind == test::Planted::fifo);
  }
}

// AGENTS.md is read and written within the workspace only: a link that leads out (here to a
// file over the read bound, which shows no text the user could tell it by, and to a small text
// file) is neither shown nor written through, while a link to CLAUDE.md beside it still is.
TEST_F(ContextCommandsTest, WorkspaceAgentsLinksAreFollowedWithinTheWorkspaceOnly) {
  const fs::path repo(workspace);
  const fs::path outside = roots.root() / "outside";
  const std::string big(2 << 20, 'x');
  test::spit(outside / "big.md", big);
  test::spit(outside / "notes.md", "# elsewhere\n");
  test::spit(repo / "CLAUDE.md", "# shared\n");
  const fs::path agents = repo / "AGENTS.md";

  for (const fs::path& target : {outside / "big.md", fs::path("../../outside/notes.md")}) {
    SCOPED_TRACE(target);
    fs::remove(agents);
    fs::create_symlink(target, agents);
    nlohmann::ordered_json shown = snapshot_of("context_snapshot", {{"workspace", workspace}})["workspaceAgents"];
    EXPECT_EQ(json::dump_compact(shown), json::dump_compact(nlohmann::ordered_json{{"path", agents.string()},
                                                                                   {"content", ""},
                                                                                   {"state", "outside"},
                                                                                   {"editable", false},
                                                                                   {"version", nullptr}}));
    const test::PageAnswer a =
        rows.call("context_workspace_agents_update", args({{"workspace", workspace}, {"content", "my notes"}}));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.code(), "io");
    EXPECT_EQ(a.message(), "AGENTS.md is a link to a file outside the workspace; it is not written");
    EXPECT_EQ(fs::read_symlink(agents), target);
  }
  EXPECT_EQ(test::slurp(outside / "big.md"), big);
  EXPECT_EQ(test::slurp(outside / "notes.md"), "# elsewhere\n");

  // The file it names keeps its bits, whatever the application's umask.
  fs::remove(agents);
  fs::create_symlink("CLAUDE.md", agents);
  ::chmod((repo / "CLAUDE.md").c_str(), 0640);
  EXPECT_EQ(snapshot_of("context_snapshot", {{"workspace", workspace}})["workspaceAgents"]["content"], "# shared\n");
  const mode_t umask = ::umask(077);
  const nlohmann::ordered_json snap =
      snapshot_of("context_workspace_agents_update", {{"workspace", workspace}, {"content", "my notes"}});
  ::umask(umask);
  EXPECT_EQ(snap["workspaceAgents"]["state"], "overriding");
  EXPECT_EQ(snap["workspaceAgents"]["content"], "my notes");
  EXPECT_EQ(test::slurp(repo / "CLAUDE.md"), "my notes");
  EXPECT_EQ(test::mode_of(repo / "CLAUDE.md"), 0640u);
  EXPECT_EQ(fs::read_symlink(agents), "CLAUDE.md");
}

// A link put in AGENTS.md's place while updates run is replaced, never written through.
TEST_F(ContextCommandsTest, AWorkspaceAgentsLinkSwappedInDuringUpdatesIsNeverWrittenThrough) {
  const fs::path repo(workspace);
  const fs::path outside = roots.root() / "outside" / "notes.md";
  test::spit(outside, "# elsewhere\n");
  test::spit(repo / "AGENTS.md", "# rules\n");
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    std::error_code ignored;
    while (!done) {
      fs::create_symlink(outside, repo / ".link", ignored);
      fs::rename(repo / ".link", repo / "AGENTS.md", ignored);
      test::spit(repo / ".file", "# rules\n");
      fs::rename(repo / ".file", repo / "AGENTS.md", ignored);
    }
  });
  int written = 0;
  for (int i = 0; i < 1000; ++i) {
    if (rows.call("context_workspace_agents_update", args({{"workspace", workspace}, {"content", "my notes"}})).ok) {
      ++written;
    }
  }
  done = true;
  swapper.join();
  EXPECT_EQ(test::slurp(outside), "# elsewhere\n");
  EXPECT_GT(written, 0);
}

TEST_F(ContextCommandsTest, WorkspaceFailures) {
  // A file where the workspace folder belongs.
  test::spit(roots.root() / "plain", "x");
  test::PageAnswer a = rows.call("context_workspace_agents_update",
                                 args({{"workspace", (roots.root() / "plain").string()}, {"content", "x"}}));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.code(), "io");
  EXPECT_EQ(a.message(), "Not a directory (os error 20)");

  // The page must name an absolute folder; nothing is read or written for any other.
  for (const char* command : {"context_snapshot", "context_workspace_agents_update", "context_skill_update",
                              "context_mcp_group_update", "context_cookbooks_cancel", "context_cookbooks_set_enabled",
                              "context_cookbooks_uninstall", "context_cookbooks_install"}) {
    for (const char* bad : {"", "repo", "./repo", "../repo"}) {
      SCOPED_TRACE(std::string(command) + " " + bad);
      a = rows.call(command, args({{"workspace", bad},
                                   {"content", "x"},
                                   {"skillId", "use-orvex-visuals"},
                                   {"groupId", "bundled"},
                                   {"enabled", false}}));
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.code(), "invalid_argument");
      EXPECT_EQ(a.message(), std::string("workspace must be an absolute folder path, got `") + bad + "`");
    }
  }
  EXPECT_FALSE(fs::exists(settings_path()));
  EXPECT_FALSE(fs::exists("repo"));
}

TEST_F(ContextCommandsTest, SkillUpdate) {
  // Without content only the switch changes.
  nlohmann::ordered_json snap = snapshot_of(
      "context_skill_update", {{"workspace", workspace}, {"skillId", "use-orvex-visuals"}, {"enabled", false}});
  EXPECT_EQ(snap["skills"][1]["enabled"], false);
  EXPECT_EQ(snap["skills"][1]["source"], "bundled");
  EXPECT_EQ(settings().skill_overrides.size(), 0u);

  // An empty content is a replacement text like any other.
  const std::string mirror = (roots.root() / "context/skills/use-orvex-visuals/SKILL.md").string();
  snap = snapshot_of("context_skill_update",
                     {{"workspace", workspace}, {"skillId", "use-orvex-visuals"}, {"enabled", true}, {"content", ""}});
  EXPECT_EQ(snap["skills"][1]["enabled"], true);
  EXPECT_EQ(snap["skills"][1]["source"], "yours");
  EXPECT_EQ(snap["skills"][1]["content"], "");
  EXPECT_EQ(snap["skills"][1]["path"], mirror);
  EXPECT_TRUE(fs::exists(mirror));
  EXPECT_EQ(test::slurp(mirror), "");

  // null content keeps the replacement; a new text replaces it and its mirror.
  snap = snapshot_of("context_skill_update", {{"workspace", workspace},
                                              {"skillId", "use-orvex-visuals"},
                                              {"enabled", false},
                                              {"content", nullptr}});
  EXPECT_EQ(snap["skills"][1]["source"], "yours");
  snap = snapshot_of("context_skill_update", {{"workspace", workspace},
                                              {"skillId", "use-orvex-visuals"},
                                              {"enabled", false},
                                              {"content", "---\nname: use-orvex-visuals\n---\nmine\n"}});
  EXPECT_EQ(test::slurp(mirror), "---\nname: use-orvex-visuals\n---\nmine\n");
  EXPECT_EQ(settings().skill_overrides.at("use-orvex-visuals"), "---\nname: use-orvex-visuals\n---\nmine\n");
  EXPECT_EQ(settings().skill_enabled.at("use-orvex-visuals"), false);
}

TEST_F(ContextCommandsTest, RejectedUpdatesWriteNothing) {
  save(ContextSettings{});
  const std::string before = test::slurp(settings_path());
  // A replacement text the settings file cannot hold: saved, it would make every switch and text
  // read as the defaults.
  const std::string huge(16 << 20, 'x');
  ContextSettings would_be;
  would_be.skill_enabled["use-orvex-visuals"] = true;
  would_be.skill_overrides["use-orvex-visuals"] = huge;
  const std::string too_large = "the context settings would take " + std::to_string(settings_text(would_be).size()) +
                                " bytes, more than the 16777216 they may hold (the skill texts take the room); "
                                "nothing was saved";
  struct Case {
    const char* command;
    nlohmann::json arguments;
    const char* code;
    std::string message;
  } cases[] = {
      {"context_skill_update",
       {{"skillId", "use-orvex-visuals"}, {"enabled", true}, {"content", huge}},
       "internal",
       too_large},
      {"context_skill_update",
       {{"skillId", "use-orvex-cookbooks"}, {"enabled", true}, {"content", "x"}},
       "internal",
       "unknown editable skill"},
      {"context_skill_update", {{"skillId", "Use-Orvex-Visuals"}, {"enabled", true}}, "internal", "unknown editable skill"},
      {"context_mcp_group_update", {{"groupId", "Bundled"}, {"enabled", false}}, "internal", "unknown MCP group"},
      {"context_mcp_group_update", {{"groupId", "other"}, {"enabled", false}}, "internal", "unknown MCP group"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.arguments.dump());
    c.arguments["workspace"] = workspace;
    const test::PageAnswer a = rows.call(c.command, args(c.arguments));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.code(), c.code);
    EXPECT_EQ(a.message(), c.message);
  }
  // An argument of the wrong type is refused before anything runs.
  const test::PageAnswer a = rows.call(
      "context_skill_update",
      args({{"workspace", workspace}, {"skillId", "use-orvex-visuals"}, {"enabled", "true"}, {"content", "x"}}));
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.message().find("enabled"), std::string::npos) << a.body;
  EXPECT_EQ(test::slurp(settings_path()), before);
  EXPECT_FALSE(fs::exists(roots.root() / "context/skills"));
}

TEST_F(ContextCommandsTest, GroupUpdateAndSkillList) {
  nlohmann::ordered_json snap =
      snapshot_of("context_mcp_group_update", {{"workspace", workspace}, {"groupId", "bundled"}, {"enabled", false}});
  EXPECT_EQ(snap["mcpGroups"][0]["id"], "bundled");
  EXPECT_EQ(snap["mcpGroups"][0]["enabled"], false);
  EXPECT_EQ(settings().mcp_group_enabled, (std::map<std::string, bool>{{"bundled", false}}));

  // A group switch is per user: any other workspace sees it too.
  snap = snapshot_of("context_snapshot", {{"workspace", (roots.root() / "elsewhere").string()}});
  EXPECT_EQ(snap["mcpGroups"][0]["enabled"], false);

  const nlohmann::ordered_json list = rows.result("skills_list", R"({"anything": 1})");
  EXPECT_TRUE(rows.mismatches("skills_list", list).empty());
  ASSERT_EQ(list.size(), 8u);
  EXPECT_EQ(list[0]["id"], "use-orvex-containers");
  EXPECT_EQ(list[7]["id"], "author-orvex-diagrams");
}

// The context commands run on the page's command thread. A cloned repository can put anything
// where AGENTS.md is read, and anything can stand where the settings file is: the snapshot still
// answers (the file shows as unreadable, the settings as their defaults), and so does the next
// command.
TEST_F(ContextCommandsTest, PlantedFilesNeverHoldTheCommandThread) {
  struct Place {
    fs::path file;
    std::uint64_t bound;
    std::string workspace_agents;  // the state the snapshot shows for AGENTS.md
  };
  const fs::path agents = fs::path(workspace) / "AGENTS.md";
  const Place places[] = {{agents, 1 << 20, "absent"}, {settings_path(), 16 << 20, "empty"}};
  // An oversized AGENTS.md is there, only too large to show, and a FIFO or a folder is no file
  // at all: each has a state of its own.
  const auto agents_state = [&](test::Planted kind) -> std::string {
    if (kind == test::Planted::link_to_dev_zero) return "outside";  // it leads out of the workspace
    if (kind == test::Planted::oversized) return "too_large";
    return "not_a_file";
  };
  for (const Place& place : places) {
    if (place.file != agents) test::spit(agents, "\n");
    for (test::Planted kind : test::planted_kinds()) {
      test::plant(place.file, kind, place.bound + 1);
      const std::string state = place.file == agents ? agents_state(kind) : place.workspace_agents;
      const std::string report = test::run_in_child([&] {
        test::CommandHarness commands{register_commands};
        std::string wrong;
        test::PageAnswer snap = commands.call("context_snapshot", args({{"workspace", workspace}}));
        if (!snap.ok || snap.value["workspaceAgents"]["state"] != state ||
            snap.value["cookbooks"]["phase"] != "off") {
          wrong += "snapshot: " + snap.body + "; ";
        }
        test::PageAnswer next = commands.call("skills_list");
        if (!next.ok || next.value.size() != 8) wrong += "next: " + next.body;
        return wrong;
      });
      EXPECT_EQ(report, "") << place.file << " as " << test::planted_name(kind);
      fs::remove_all(place.file);
    }
  }
}

}  // namespace
}  // namespace orvex::context
