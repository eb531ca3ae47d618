/*
 * Drives the cookbook commands end to end against a real git repository on local disk, then checks
 * the command's answer, the saved settings and the folders under the cookbook root. The fixture
 * points an environment variable at that repository, so a test has to commit something before it
 * installs. A successful install ends in a folder named after the commit, and later enable,
 * disable, cancel and uninstall calls act on the state it saved. One test swaps the repository for
 * an HTTP server that stalls, which holds an install open long enough to cancel it. The last test
 * calls the git helper without the fixture.
 */
#include "context/cookbooks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <string>

#include "context/commands.h"
#include "context/settings.h"
#include "core/digest.h"
#include "core/process.h"
#include "core/text.h"
#include "core/time.h"
#include "support/command_harness.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/http_server.h"
#include "support/roots.h"
#include "support/temp_dir.h"

namespace orvex::context {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A cookbook repository served through a file:// URL: a bare repository that a work tree pushes
// its commits to.
class CookbookRepo {
 public:
  // Both repositories name their branch "main", so the push lands on the branch the bare HEAD
  // points to, and a clone that names no branch checks out those commits. The allowFilter setting
  // lets the bare repository honour a clone that asks for an object filter; by default git ignores
  // such a request.
  explicit CookbookRepo(const fs::path& dir) : bare_(dir / "cookbook.git"), work_(dir / "work") {
    run({"git", "init", "-q", "--bare", "-b", "main", bare_.string()});
    run({"git", "-C", bare_.string(), "config", "uploadpack.allowFilter", "true"});
    run({"git", "init", "-q", "-b", "main", work_.string()});
  }

  // A file URL makes git go through its normal transport. Given a plain path, it would copy or
  // hard-link the object files and take no notice of filter options.
  std::string url() const { return "file://" + bare_.string(); }

  /// Commits the files (path -> content) on top of the last commit and pushes; returns its id.
  std::string commit(const std::map<std::string, std::string>& files) {
    // Files from earlier commits stay in the work tree unless the map overwrites them. A second
    // commit that names one file therefore still carries the rest of the first tree.
    for (const auto& [path, content] : files) test::spit(work_ / path, content);
    return commit_work_tree();
  }
  /// Adds a symbolic link to the next commit.
  void link(const std::string& path, const std::string& target) {
    // create_symlink does not make parent folders. The target is stored as text and resolved from
    // the link's own folder, so "triage" at skills/alias means skills/triage, which need not exist
    // yet.
    fs::create_directories((work_ / path).parent_path());
    fs::create_symlink(target, work_ / path);
  }
  // Stages everything in the work tree, which is how links added by link() get into the commit.
  // With nothing changed since the last commit, git commit exits with an error and run() records a
  // test failure. The id is trimmed because rev-parse ends it with a newline, and tests use it as
  // a folder name.
  std::string commit_work_tree() {
    run({"git", "-C", work_.string(), "add", "-A"});
    run({"git", "-C", work_.string(), "commit", "-q", "-m", "cookbook"});
    run({"git", "-C", work_.string(), "push", "-q", bare_.string(), "main"});
    return std::string(trim(run({"git", "-C", work_.string(), "rev-parse", "HEAD"})));
  }

 private:
  // The identity comes from the environment, so commits do not depend on the machine's git
  // configuration. A failed command is recorded with EXPECT, since ASSERT cannot be used in a
  // function that returns a value; the caller then goes on with whatever output there was. The
  // message reads argv[1] and argv[2], so a command needs at least three words.
  static std::string run(const std::vector<std::string>& argv) {
    SpawnOptions options;
    options.set_env("GIT_AUTHOR_NAME", "Cook").set_env("GIT_AUTHOR_EMAIL", "cook@example.org");
    options.set_env("GIT_COMMITTER_NAME", "Cook").set_env("GIT_COMMITTER_EMAIL", "cook@example.org");
    RunOutput out = run_to_completion(argv, options, 60s);
    EXPECT_TRUE(out.status.success()) << argv[1] << " " << argv[2] << ": " << out.err;
    return out.out;
  }

  fs::path bare_;
  fs::path work_;
};

// Runs folders lie at two depths, cookbooks/runs and cookbooks/gepa/runs, so leaving out just one
// level would be noticed.
const std::map<std::string, std::string> kFirstTree = {
    {"README.md", "top level, not fetched"},
    {"skills/triage/SKILL.md", "---\nname: triage\n---\n"},
    {"cookbooks/gepa/README.md", "GEPA recipe"},
    {"cookbooks/gepa/runs/r1/log.txt", "run residue"},
    {"cookbooks/runs/old.txt", "run residue"},
    {"other/notes.md", "not fetched"},
};

class CookbooksTest : public ::testing::Test {
 protected:
  // The body runs after all members are built, so repo already has its URL here.
  CookbooksTest() { roots.env().set(kCookbookRepositoryVariable, repo.url()); }

  // For installs that should succeed. Tests of a refused or failed install use call(), whose
  // answer carries ok, code and message.
  nlohmann::ordered_json install() {
    nlohmann::ordered_json snap = rows.result("context_cookbooks_install", ws());
    EXPECT_TRUE(rows.mismatches("context_cookbooks_install", snap).empty());
    return snap;
  }
  // The arguments are taken by value, so adding the workspace leaves the caller's object alone.
  // They must be a JSON object, because setting a string key on an array throws.
  test::PageAnswer call(const std::string& command, nlohmann::json arguments = nlohmann::json::object()) {
    arguments["workspace"] = workspace;
    return rows.call(command, arguments.dump());
  }
  std::string ws() const { return nlohmann::json{{"workspace", workspace}}.dump(); }
  fs::path root() const { return roots.root() / "cookbooks"; }

  // Members are built in this order: repo needs the path of repo_dir, and workspace needs roots.
  // They are destroyed in reverse, so the harness goes before the temporary folders.
  test::TempRoots roots;
  test::TempDir repo_dir;
  CookbookRepo repo{repo_dir.path()};
  test::CommandHarness rows{register_commands};
  std::string workspace = (roots.root() / "work").string();
};

TEST_F(CookbooksTest, InstallsThePinnedSparseCheckout) {
  repo.link("skills/alias", "triage");  // a link that stays inside the checkout is kept
  const std::string pin = repo.commit(kFirstTree);
  const nlohmann::ordered_json snap = install();

  const fs::path checkout = root() / pin;
  const nlohmann::ordered_json& state = snap["cookbooks"];
  EXPECT_EQ(state["enabled"], true);
  EXPECT_EQ(state["installed"], true);
  EXPECT_EQ(state["phase"], "ready");
  EXPECT_EQ(state["pin"], pin);
  // The digest is taken over the text of the commit id, not over the files, so installing the same
  // commit again gives the same digest.
  EXPECT_EQ(state["digest"], "sha256:" + sha256_hex(pin));
  EXPECT_EQ(state["path"], checkout.string());
  EXPECT_EQ(state["detail"], nullptr);
  const std::string last_fetch = state["lastFetch"];
  // The time is written with a numeric offset, not with "Z".
  EXPECT_TRUE(last_fetch.ends_with("+00:00")) << last_fetch;
  EXPECT_LE(time::parse_rfc3339(last_fetch), time::now());

  // Only the skills and cookbooks folders arrive, without any runs folder.
  EXPECT_EQ(test::names_in(checkout), (std::vector<std::string>{".git", "cookbooks", "skills"}));
  EXPECT_EQ(test::slurp(checkout / "skills/triage/SKILL.md"), "---\nname: triage\n---\n");
  EXPECT_EQ(test::slurp(checkout / "cookbooks/gepa/README.md"), "GEPA recipe");
  EXPECT_EQ(test::names_in(checkout / "cookbooks"), std::vector<std::string>{"gepa"});
  EXPECT_EQ(test::names_in(checkout / "cookbooks/gepa"), std::vector<std::string>{"README.md"});
  EXPECT_TRUE(fs::is_symlink(checkout / "skills/alias"));
  // The "installing" folder exists only while an install is at work; here it must be gone after
  // success.
  EXPECT_FALSE(fs::exists(root() / "installing"));

  const nlohmann::ordered_json& skill = snap["skills"].back();
  EXPECT_EQ(skill["enabled"], true);
  EXPECT_EQ(skill["path"], checkout.string());
  EXPECT_EQ(skill["content"], *cookbook_skill(cookbook()));
  EXPECT_NE(skill["content"].get<std::string>().find("(commit `" + pin + "`)"), std::string::npos);

  // The same commit again replaces its folder; a new commit gets a folder of its own and the
  // old one stays on disk.
  test::spit(checkout / "stale.txt", "left by hand");
  EXPECT_EQ(install()["cookbooks"]["digest"], state["digest"]);
  EXPECT_FALSE(fs::exists(checkout / "stale.txt"));
  const std::string next = repo.commit({{"skills/triage/SKILL.md", "---\nname: triage\n---\nv2\n"}});
  const nlohmann::ordered_json later = install();
  EXPECT_EQ(later["cookbooks"]["path"], (root() / next).string());
  EXPECT_EQ(test::slurp(root() / next / "skills/triage/SKILL.md"), "---\nname: triage\n---\nv2\n");
  EXPECT_TRUE(fs::exists(checkout / "skills/triage/SKILL.md"));
}

TEST_F(CookbooksTest, EnableDisableAndUninstall) {
  // Never installed: enabling is refused, disabling rests at "off".
  test::PageAnswer a = call("context_cookbooks_set_enabled", {{"enabled", true}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.code(), "internal");
  EXPECT_EQ(a.message(), "cookbook pin is not ready");
  // The refusal comes before any save: no settings file has been written yet in this test.
  EXPECT_FALSE(fs::exists(settings_path()));
  a = call("context_cookbooks_set_enabled", {{"enabled", false}});
  EXPECT_EQ(a.value["cookbooks"]["phase"], "off");

  repo.commit(kFirstTree);
  const fs::path checkout = install()["cookbooks"]["path"].get<std::string>();
  a = call("context_cookbooks_set_enabled", {{"enabled", false}});
  EXPECT_EQ(a.value["cookbooks"]["enabled"], false);
  // With a checkout on disk the switch moves the phase between "installed" (off) and "ready" (on).
  // Without one, as above, it rests at "off".
  EXPECT_EQ(a.value["cookbooks"]["phase"], "installed");
  // Index 8 is the cookbook skill, after the eight bundled ones at 0 to 7. While it is off, its
  // content is empty.
  EXPECT_EQ(a.value["skills"][8]["enabled"], false);
  EXPECT_EQ(a.value["skills"][8]["content"], "");
  a = call("context_cookbooks_set_enabled", {{"enabled", true}});
  EXPECT_EQ(a.value["cookbooks"]["phase"], "ready");
  EXPECT_EQ(a.value["skills"][8]["enabled"], true);

  // The checkout folder went away: enabling is refused and changes nothing.
  fs::rename(checkout, roots.root() / "moved");
  call("context_cookbooks_set_enabled", {{"enabled", false}});
  // Read after the disabling has been saved, so the comparison covers the refused enabling alone.
  const std::string before = test::slurp(settings_path());
  a = call("context_cookbooks_set_enabled", {{"enabled", true}});
  EXPECT_EQ(a.message(), "cookbook pin is not ready");
  EXPECT_EQ(test::slurp(settings_path()), before);

  fs::rename(roots.root() / "moved", checkout);
  a = call("context_cookbooks_uninstall");
  EXPECT_TRUE(a.ok);
  // Comparing the compact text also fixes the order of the keys and shows that unset fields are
  // written as null, not left out.
  EXPECT_EQ(json::dump_compact(json::parse_document(a.body)["cookbooks"]),
            R"({"enabled":false,"installed":false,"phase":"off","pin":null,"digest":null,"path":null,)"
            R"("lastFetch":null,"detail":null})");
  EXPECT_FALSE(fs::exists(checkout));
  EXPECT_TRUE(fs::exists(root()));
}

TEST_F(CookbooksTest, UninstallRemovesNothingOutsideTheCookbookRoot) {
  // The path to remove comes from the settings file, which can name any folder. The uninstall has
  // to judge where that path really leads.
  const fs::path outside = roots.root() / "precious";
  // A neighbour inside the root. It would be lost if the case that names the root itself were
  // carried out.
  fs::create_directories(root() / "abc");
  // The link dangles at first; its target comes into being when the loop writes keep.txt.
  fs::create_symlink(outside, root() / "link");
  // The second path starts with the root's own text and leaves it through "..", so comparing
  // prefixes would not be enough. The fourth lies in the root by name and leads out through the
  // link.
  for (const fs::path& named : {outside, root() / ".." / "precious", root(), root() / "link"}) {
    SCOPED_TRACE(named.string());
    // Written anew in each round, so a loss in one case does not carry over into the next.
    test::spit(outside / "keep.txt", "mine");
    ContextSettings s;
    s.cookbooks.installed = true;
    s.cookbooks.enabled = true;
    s.cookbooks.phase = "ready";
    s.cookbooks.path = named.string();
    save(s);
    const test::PageAnswer a = call("context_cookbooks_uninstall");
    EXPECT_TRUE(a.ok) << a.body;
    // The uninstall still succeeds and resets the state to its defaults, though it removed no
    // folder.
    EXPECT_EQ(cookbook(), CookbookContext{});
    EXPECT_EQ(test::slurp(outside / "keep.txt"), "mine");
    EXPECT_TRUE(fs::exists(root() / "abc"));
  }
  // With no path, only the state is reset.
  save(ContextSettings{});
  EXPECT_TRUE(call("context_cookbooks_uninstall").ok);
  EXPECT_TRUE(fs::exists(root() / "abc"));
}

TEST_F(CookbooksTest, CancelWithNothingRunningOnlyNotesTheRequest) {
  ContextSettings s;
  s.cookbooks.enabled = true;  // left as it is
  save(s);
  test::PageAnswer a = call("context_cookbooks_cancel");
  // The phase follows what is on disk and not the switch: nothing is installed, so it is "off"
  // although enabled is true.
  EXPECT_EQ(a.value["cookbooks"]["phase"], "off");
  EXPECT_EQ(a.value["cookbooks"]["enabled"], true);
  EXPECT_EQ(a.value["cookbooks"]["detail"], "Cancellation requested");
  // The next install still runs.
  repo.commit(kFirstTree);
  // A request made while nothing runs is not kept for later, or this install would be cancelled at
  // its start.
  EXPECT_EQ(install()["cookbooks"]["phase"], "ready");
  a = call("context_cookbooks_cancel");
  // After a cancel the phase rests at "installed", not "ready", even though the skill stays
  // enabled.
  EXPECT_EQ(a.value["cookbooks"]["phase"], "installed");
  EXPECT_EQ(a.value["cookbooks"]["enabled"], true);
}

TEST_F(CookbooksTest, CancelStopsASlowCloneAndKeepsTheEarlierCheckout) {
  repo.commit(kFirstTree);
  const CookbookContext earlier = settings().cookbooks;  // defaults before the first install
  const nlohmann::ordered_json first = install();
  ASSERT_EQ(first["cookbooks"]["phase"], "ready");

  // A server that never answers git's first request keeps the clone waiting.
  test::HttpServer server;
  test::Reply stall;
  // Far longer than the 20 seconds waited below, so the clone cannot end by itself before the
  // cancel.
  stall.delay = 120s;
  server.on("GET", "/cookbook.git/info/refs", stall);
  roots.env().set(kCookbookRepositoryVariable, server.url("/cookbook.git"));

  // The install blocks until its clone ends, so it needs a thread of its own. If the ASSERT below
  // returns early, the future's destructor waits for that thread, which keeps the captured
  // references valid.
  auto pending = std::async(std::launch::async, [&] { return call("context_cookbooks_install"); });
  // Once the request has arrived, the install has surely saved its "cloning" state and made its
  // folder. Without this wait the next checks would race with it.
  ASSERT_TRUE(server.wait_for_requests(1, 20s));
  EXPECT_EQ(cookbook().phase, "cloning");
  EXPECT_EQ(cookbook().detail, "Fetching the public cookbook pin");
  EXPECT_TRUE(fs::is_directory(root() / "installing"));

  // A second install while this one runs is refused and changes nothing.
  const std::string during = test::slurp(settings_path());
  test::PageAnswer second = call("context_cookbooks_install");
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.message(), "a cookbook installation is already running");
  EXPECT_EQ(test::slurp(settings_path()), during);

  const test::PageAnswer cancel = call("context_cookbooks_cancel");
  EXPECT_EQ(cancel.value["cookbooks"]["detail"], "Cancellation requested");
  // The cancel answers at once; the install gives its own answer later, here. Over the run the
  // detail goes from "Fetching the public cookbook pin" to "Cancellation requested" to "Cookbook
  // installation cancelled", so the final state can be read only after get().
  const test::PageAnswer stopped = pending.get();
  EXPECT_FALSE(stopped.ok);
  EXPECT_EQ(stopped.code(), "internal");
  EXPECT_EQ(stopped.message(), "Cookbook installation cancelled");

  const CookbookContext state = cookbook();
  EXPECT_EQ(state.phase, "installed");
  EXPECT_EQ(state.detail, "Cookbook installation cancelled");
  EXPECT_EQ(state.pin, first["cookbooks"]["pin"]);
  EXPECT_EQ(state.digest, first["cookbooks"]["digest"]);
  EXPECT_EQ(state.path, first["cookbooks"]["path"]);
  EXPECT_TRUE(state.enabled);
  // Guards against a reset: the state must be that of the first install and not the defaults.
  EXPECT_NE(state, earlier);
  EXPECT_FALSE(fs::exists(root() / "installing"));
  EXPECT_TRUE(fs::is_directory(*state.path));

  // Once the cancelled install is over, installing works again.
  roots.env().set(kCookbookRepositoryVariable, repo.url());
  EXPECT_EQ(install()["cookbooks"]["phase"], "ready");
}

TEST_F(CookbooksTest, FailedInstallShowsTheFailureAndKeepsTheEarlierCheckout) {
  repo.commit(kFirstTree);
  const nlohmann::ordered_json first = install();
  // Nothing was ever created at this path, so the clone fails without any waiting.
  roots.env().set(kCookbookRepositoryVariable, "file://" + (repo_dir.path() / "missing.git").string());

  test::PageAnswer a = call("context_cookbooks_install");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.code(), "internal");
  EXPECT_EQ(a.message(), "git clone failed");
  CookbookContext state = cookbook();
  // The phase "error" describes the last attempt, while installed, enabled and path go on
  // describing the earlier checkout.
  EXPECT_EQ(state.phase, "error");
  EXPECT_EQ(state.detail, "git clone failed");
  EXPECT_EQ(state.path, first["cookbooks"]["path"]);
  EXPECT_TRUE(state.enabled && state.installed);
  EXPECT_FALSE(fs::exists(root() / "installing"));

  // Disabling keeps the failure's text.
  a = call("context_cookbooks_set_enabled", {{"enabled", false}});
  EXPECT_EQ(a.value["cookbooks"]["phase"], "installed");
  EXPECT_EQ(a.value["cookbooks"]["detail"], "git clone failed");
}

TEST_F(CookbooksTest, ACheckoutWithALinkLeadingOutsideIsRefused) {
  repo.link("skills/escape", "/etc/passwd");
  // The link resolves from the checkout's cookbooks folder: the first ".." reaches the checkout,
  // the second is already the cookbook root, outside it.
  repo.link("cookbooks/up", "../../../../outside");
  const std::string pin = repo.commit(kFirstTree);
  // Called directly rather than as a page command: from a thread that is not the pool's.
  const std::string message = test::error_message([&] { context_cookbooks_install(workspace); });
  // rfind with position 0 tests for a prefix. The end of the message is left open, since either of
  // the two links may be the one named.
  EXPECT_EQ(message.rfind("the cookbook checkout holds a link that leads outside it: ", 0), 0u) << message;
  const CookbookContext state = cookbook();
  EXPECT_EQ(state.phase, "error");
  EXPECT_EQ(state.detail, message);
  // There was no earlier install to fall back on, so nothing counts as installed.
  EXPECT_FALSE(state.installed || state.path);
  EXPECT_FALSE(fs::exists(root() / pin));
  EXPECT_FALSE(fs::exists(root() / "installing"));
}

TEST(Git, RunsInAFolderAndReportsItsErrorOutput) {
  test::TempDir dir;
  EXPECT_EQ(git(dir.path(), {"init", "-q"}), "");
  EXPECT_EQ(git(dir.path(), {"rev-parse", "--is-inside-work-tree"}), "true");
  // A new repository has no commit, so HEAD cannot be resolved. The error text is what git wrote
  // to its error output.
  EXPECT_EQ(test::error_message([&] { git(dir.path(), {"rev-parse", "--verify", "HEAD"}); }),
            "fatal: Needed a single revision");
  test::ScopedEnv env;
  // The folder holds no git program, so from here on git cannot even be started, which gives a
  // message of its own. Calls that need git must come before this line.
  env.set("PATH", dir.path().string());
  EXPECT_EQ(test::error_message([&] { git(std::nullopt, {"--version"}); }), "could not run git");
}

}  // namespace
}  // namespace orvex::context
