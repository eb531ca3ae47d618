// The workspace scope commands as the page calls them, with a scripted folder picker: what each
// changes, when the conversation's agent is stopped, and the refusals.
#include "scope/commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "support/command_harness.h"
#include "fixture.h"
#include "support/test_app.h"

namespace orvex::scope {
namespace {

using nlohmann::json;

// Records which conversations were closed; can be told to fail.
class RecordingCloser final : public AgentCloser {
 public:
  void close(const std::string& session_id) override {
    // One mutex covers both the write here and the copy in closed(), so the list stays whole even
    // when a command closes an agent on another thread.
    std::lock_guard lock(mutex_);
    // The throw comes before the push, so a stop that failed never shows up in closed().
    if (fail) throw Error("agent did not stop");
    closed_.push_back(session_id);
  }
  // Hands out a copy made under the lock, so an assertion compares a list that no later close can
  // alter.
  std::vector<std::string> closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  bool fail = false;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> closed_;
};

// Member order matters: commands is built from app, so app must be declared before it, and
// workspace calls folder(), which needs the temporary folder that the base class has already made.
class ScopeCommands : public test_support::ScopeTest {
 protected:
  std::shared_ptr<test::TestApp> app = std::make_shared<test::TestApp>();
  std::shared_ptr<RecordingCloser> agents = std::make_shared<RecordingCloser>();
  test::CommandHarness commands{register_commands, app};
  std::string workspace = folder("w");

  ScopeCommands() {
    // The commands get a copy of Storage, which has to reach the same database as db: tests below
    // attach through db and expect the commands to see it, and the other way round.
    commands.shared().put(std::make_shared<storage::Storage>(storage));
    // The explicit type argument files the recorder under the AgentCloser interface instead of the
    // RecordingCloser type that would be deduced from agents.
    commands.shared().put<AgentCloser>(agents);
    // This writes only the session row. The scope row of "s" comes later, from the first command
    // or operation that reads or attaches.
    conversation_in("s", workspace);
  }

  // Sends the arguments as JSON text, as the page would, and holds every successful answer against
  // mismatches(). A refusal skips that check and goes back to the test, which looks at its code
  // and message itself.
  test::PageAnswer call(const std::string& command, const json& arguments = json::object()) {
    test::PageAnswer answer = commands.call(command, arguments.dump());
    if (answer.ok) {
      std::vector<std::string> problems = commands.mismatches(command, answer);
      EXPECT_TRUE(problems.empty()) << command << ": " << (problems.empty() ? "" : problems.front());
    }
    return answer;
  }
};

TEST_F(ScopeCommands, ChooseAndAttachThroughThePicker) {
  test::PageAnswer refused = call("workspace_scope_choose_and_attach", {{"sessionId", "s"}, {"proposedAccess", "read_only"}});
  EXPECT_EQ(refused.code(), "internal");
  EXPECT_EQ(refused.message(),
            "Read-only attachments are not yet supported by the macOS Codex sandbox; no access was granted");
  // No title was recorded, so the access mode is judged before the user is asked for a folder.
  EXPECT_TRUE(app->picker_titles().empty());
  // "write" is not an access mode the command accepts; the word for it is "read_write".
  EXPECT_FALSE(call("workspace_scope_choose_and_attach", {{"sessionId", "s"}, {"proposedAccess", "write"}}).ok);

  // Each cancel(), choose() or leave_unshown() scripts the picker's answer for the call that
  // follows, so it has to come first.
  app->cancel();
  test::PageAnswer cancelled = call("workspace_scope_choose_and_attach", {{"sessionId", "s"}, {"proposedAccess", "read_write"}});
  ASSERT_TRUE(cancelled.ok) << cancelled.body;
  // A user who cancels is a success with a null body, not an error. Nothing was attached, so the
  // agent keeps running.
  EXPECT_EQ(cancelled.body, "null");
  EXPECT_TRUE(agents->closed().empty());

  const std::string data = folder("data");
  // The trailing "/." shows that the picked text is made canonical before it is stored: the
  // attachment's path comes back as plain data.
  app->choose(data + "/.");
  test::PageAnswer attached = call("workspace_scope_choose_and_attach", {{"sessionId", "s"}, {"proposedAccess", "read_write"}});
  ASSERT_TRUE(attached.ok) << attached.body;
  EXPECT_EQ(attached.value["attachments"][0]["path"], data);
  EXPECT_EQ(attached.value["attachments"][0]["source"], "user_picker");
  // Creating the scope gives revision 1 and the attach raises it to 2. The refused and cancelled
  // calls before it added nothing.
  EXPECT_EQ(attached.value["revision"], 2);
  EXPECT_EQ(agents->closed(), std::vector<std::string>{"s"});
  // Two titles for four calls: the cancelled and the attached one. Both read-only and "write" were
  // turned down with no picker.
  EXPECT_EQ(app->picker_titles(), (std::vector<std::string>{kAttachTitle, kAttachTitle}));

  // A refused folder stops nothing; a picker that never answers is "cancelled".
  app->choose(workspace);
  EXPECT_EQ(call("workspace_scope_choose_and_attach", {{"sessionId", "s"}, {"proposedAccess", "read_write"}}).message(),
            "attachment overlaps the working workspace");
  // Unlike cancel(), which ends in a null body, a picker that was never shown gives an error with
  // its own code.
  app->leave_unshown();
  EXPECT_EQ(call("workspace_scope_choose_and_attach", {{"sessionId", "s"}, {"proposedAccess", "read_write"}}).code(),
            "cancelled");
  EXPECT_EQ(agents->closed().size(), 1u);
}

TEST_F(ScopeCommands, ApprovingARequestConfirmsTheExactFolder) {
  ASSERT_TRUE(call("workspace_scope_get", {{"sessionId", "s"}}).value.is_object());  // the scope exists
  const std::string wanted = folder("wanted");
  // The link gives the approval below a second spelling of the same folder.
  std::filesystem::create_directory_symlink(wanted, tmp / "link-to-wanted");
  // Filing stores the request with its reason trimmed, " logs " becoming "logs". It grants no
  // access yet, so no picker opens and the agent is not stopped.
  test::PageAnswer filed = call("workspace_scope_request_agent_grant",
                                {{"sessionId", "s"}, {"path", wanted}, {"access", "read_write"}, {"reason", " logs "}});
  ASSERT_TRUE(filed.ok) << filed.body;
  const std::string id = filed.value["id"];
  EXPECT_EQ(filed.value["status"], "pending");
  EXPECT_EQ(filed.value["reason"], "logs");
  EXPECT_TRUE(agents->closed().empty());
  EXPECT_EQ(call("workspace_scope_grants_list", {{"sessionId", "s"}}).value[0]["id"], id);

  app->cancel();
  // Cancelling decides nothing: the request stays pending and the same id can be approved again
  // further down.
  EXPECT_EQ(call("workspace_scope_approve_request", {{"requestId", id}}).body, "null");
  // Picking another folder must not grant it in place of the requested one. The request stays
  // pending and the agent keeps running.
  app->choose(folder("elsewhere"));
  EXPECT_EQ(call("workspace_scope_approve_request", {{"requestId", id}}).message(),
            "selected folder does not match the requested folder");
  EXPECT_EQ(grant_status(id), "pending");
  EXPECT_TRUE(agents->closed().empty());

  // The link's text differs from the requested path, but both resolve to the same folder, so this
  // counts as a match and the attachment records the resolved path.
  app->choose((tmp / "link-to-wanted").string());
  test::PageAnswer approved = call("workspace_scope_approve_request", {{"requestId", id}});
  ASSERT_TRUE(approved.ok) << approved.body;
  EXPECT_EQ(approved.value["attachments"][0]["path"], wanted);
  EXPECT_EQ(approved.value["attachments"][0]["source"], "agent_request");
  EXPECT_EQ(agents->closed(), std::vector<std::string>{"s"});
  EXPECT_EQ(app->picker_titles().back(), kConfirmTitle);

  // An unknown or decided request is refused only after the picker was answered.
  for (const auto& [request, message] : {std::pair<std::string, std::string>{id, "access request is no longer pending"},
                                         {"nope", "access request was not found"}}) {
    // Every pass needs a fresh answer, because the picker opens before the request is looked up.
    app->choose(wanted);
    EXPECT_EQ(call("workspace_scope_approve_request", {{"requestId", request}}).message(), message);
  }
  EXPECT_EQ(call("workspace_scope_deny_request", {{"requestId", id}}).message(), "pending access request was not found");
  // Five pickers: the cancelled one, the wrong folder, the link, and two from the loop. Denying
  // opens none.
  EXPECT_EQ(app->picker_titles().size(), 5u);
}

TEST_F(ScopeCommands, DenyingARequest) {
  // No scope has been created for "s" here, which shows that filing and denying a request work
  // without one.
  test::PageAnswer filed = call("workspace_scope_request_agent_grant",
                                {{"sessionId", "s"}, {"path", folder("x")}, {"access", "read_write"}, {"reason", "why"}});
  test::PageAnswer denied = call("workspace_scope_deny_request", {{"requestId", filed.value["id"]}});
  ASSERT_TRUE(denied.ok) << denied.body;
  EXPECT_EQ(denied.value["status"], "denied");
  // The denial stamps the time at which the request was resolved, and since no access changed,
  // neither the picker nor the agent is involved.
  EXPECT_TRUE(denied.value["resolvedAt"].is_string());
  EXPECT_TRUE(app->picker_titles().empty());
  EXPECT_TRUE(agents->closed().empty());
}

TEST_F(ScopeCommands, RecentFoldersAndAttachingOne) {
  const std::string data = folder("data");
  conversation_in("t", folder("wt"));
  // Attaching through db goes around the command, so "t" never reaches the closer and the later
  // check can expect "s" alone. Revision 2 is the new scope's 1 plus this attach.
  ASSERT_TRUE(attach(db, "t", data, WorkspaceAccessMode::read_write, AttachmentSource::user_picker).revision == 2);
  EXPECT_EQ(call("workspace_scope_recent_folders").value, json::array({data}));

  // The roundabout spelling resolves to data, so it is found in the history that the other
  // conversation left behind. The new attachment gets its own source, recent_folder, not the
  // user_picker of the earlier one.
  test::PageAnswer attached = call("workspace_scope_attach_recent", {{"sessionId", "s"}, {"path", data + "/../data"}});
  ASSERT_TRUE(attached.ok) << attached.body;
  EXPECT_EQ(attached.value["attachments"][0]["source"], "recent_folder");
  EXPECT_EQ(agents->closed(), std::vector<std::string>{"s"});

  // This folder exists but was never attached anywhere. Being a real folder is not enough; it has
  // to be in the history.
  test::PageAnswer refused = call("workspace_scope_attach_recent", {{"sessionId", "s"}, {"path", folder("never")}});
  EXPECT_EQ(refused.code(), "internal");
  EXPECT_EQ(refused.message(), "folder is not in recent workspace history");
}

TEST_F(ScopeCommands, RemovingAnAttachmentWhoseFolderIsGone) {
  const std::string data = folder("data");
  attach(db, "s", data, WorkspaceAccessMode::read_write, AttachmentSource::user_picker);
  // With the folder gone, its path can no longer be resolved on disk, so the removal has to match
  // the stored text.
  std::filesystem::remove(data);

  // Detached by its stored path, so a folder re-created there later gets no write access.
  test::PageAnswer removed = call("workspace_scope_remove_attachment", {{"sessionId", "s"}, {"path", data}});
  ASSERT_TRUE(removed.ok) << removed.body;
  EXPECT_TRUE(removed.value["attachments"].empty());
  EXPECT_EQ(agents->closed(), std::vector<std::string>{"s"});
  // Re-creating the folder must not bring the attachment back.
  folder("data");
  EXPECT_TRUE(get(db, "s")->attachments.empty());

  // Three refusals, told apart by the path: one that neither exists nor was attached, one that
  // exists again but is no longer attached, and one that is relative.
  const std::string missing = (tmp / "never-attached").string();
  EXPECT_EQ(call("workspace_scope_remove_attachment", {{"sessionId", "s"}, {"path", missing}}).message(),
            "workspace folder does not exist: " + missing);
  EXPECT_EQ(call("workspace_scope_remove_attachment", {{"sessionId", "s"}, {"path", data}}).message(),
            "attachment was not found");
  EXPECT_EQ(call("workspace_scope_remove_attachment", {{"sessionId", "s"}, {"path", "data"}}).message(),
            "workspace paths must be absolute");
}

TEST_F(ScopeCommands, AFailedStopRejectsButTheChangeStays) {
  // The closer now throws on every call, so the command fails at the stop, after the attachment
  // has been stored.
  agents->fail = true;
  app->choose(folder("data"));
  test::PageAnswer answer = call("workspace_scope_choose_and_attach", {{"sessionId", "s"}, {"proposedAccess", "read_write"}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.message(), "agent did not stop");
  // Reading the scope back shows the attachment despite the rejected call, so a caller that sees
  // this error must not assume that nothing changed.
  test::PageAnswer scope = call("workspace_scope_get", {{"sessionId", "s"}});
  EXPECT_EQ(scope.value["attachments"].size(), 1u);
  // An unknown conversation is answered with null, not with an error.
  EXPECT_EQ(call("workspace_scope_get", {{"sessionId", "unknown"}}).body, "null");
}

TEST_F(ScopeCommands, ChooseDirectoryReturnsThePickersTextAsItIs) {
  // The dots stay because this command does not resolve the path. The lone byte e9 is not valid
  // UTF-8, which JSON text requires, so it arrives as the replacement character, bytes ef bf bd.
  app->choose("/somewhere/./not/canonical/caf\xe9");
  test::PageAnswer chosen = call("workspace_choose_directory");
  ASSERT_TRUE(chosen.ok) << chosen.body;
  EXPECT_EQ(chosen.value, "/somewhere/./not/canonical/caf\xef\xbf\xbd");
  EXPECT_EQ(app->picker_titles(), std::vector<std::string>{kProjectTitle});
  app->cancel();
  EXPECT_EQ(call("workspace_choose_directory").body, "null");
  app->leave_unshown();
  EXPECT_EQ(call("workspace_choose_directory").code(), "cancelled");
  // Choosing a directory only returns text: no scope row was created by any of the three calls.
  EXPECT_EQ(count("conversation_workspace_scopes"), 0);
}

TEST_F(ScopeCommands, OpenFileOpensOnlyFilesOfTheConversationsFolders) {
  std::ofstream(workspace + "/main.cpp") << "int main() {}";
  test::PageAnswer opened = call("workspace_open_file", {{"sessionId", "s"}, {"target", "main.cpp"}});
  ASSERT_TRUE(opened.ok) << opened.body;
  // The relative target was resolved against the conversation's workspace before it was handed to
  // the app.
  EXPECT_EQ(app->opened_files(), std::vector<std::string>{workspace + "/main.cpp"});

  test::PageAnswer outside = call("workspace_open_file", {{"sessionId", "s"}, {"target", "/etc/hostname"}});
  EXPECT_FALSE(outside.ok);
  EXPECT_EQ(outside.message(), "/etc/hostname lies outside the folders this conversation may read");
  // The default metadata is an empty object, so there is no workspace to build a scope from.
  conversation("no-workspace");
  test::PageAnswer none = call("workspace_open_file", {{"sessionId", "no-workspace"}, {"target", "main.cpp"}});
  EXPECT_EQ(none.message(), "this conversation has no workspace to open files from");
  // Still the one file from the first call, so neither refusal opened anything.
  EXPECT_EQ(app->opened_files().size(), 1u);
}

}  // namespace
}  // namespace orvex::scope
