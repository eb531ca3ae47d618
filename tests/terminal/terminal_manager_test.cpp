// Terminals on a real pseudo-terminal running /bin/sh: the folder checks, input echoed back as
// Base64 output events, the exit event, the per-workspace limit, sizes, the write limit, a
// terminal's end hanging it up (its jobs end, what the user detached lives on) with the shell
// reaped, the pacing of events to the page, the shell's environment, and what the user detached
// in a terminal outliving the application's end.
#include "terminal/terminal_manager.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <thread>

#include "core/ids.h"
#include "core/process_signals.h"
#include "core/worker_pool.h"
#include "core/time.h"
#include "page_recorder.h"
#include "terminal/pty.h"
#include "support/errors.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/roots.h"
#include "support/shared_folder.h"
#include "support/temp_dir.h"

namespace orvex::terminal {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using orvex::test::error_message;
using test::PageRecorder;

class TerminalManagerTest : public ::testing::Test {
 protected:
  TerminalManagerTest() {
    roots.env().set("SHELL", "/bin/sh");
    workspace = fs::canonical(roots.root()) / "workspace";
    fs::create_directories(workspace / "src");
  }

  TerminalCreateRequest request(std::string workspace_id = "w1") {
    return TerminalCreateRequest{std::move(workspace_id), workspace.string(), std::nullopt, std::nullopt,
                                 std::nullopt};
  }

  // Runs `command` in the shell and returns what it printed, found between two markers that the
  // shell computes, so that neither the echo of the typed line nor "$_" matches them.
  std::string run(const std::string& id, const std::string& command) {
    std::string n = std::to_string(++marks_);
    terminals->write(id, "printf 'B-%s\\n' $((" + n + "+0)); " + command + "; printf 'E-%s\\n' $((" + n + "+0))\n");
    std::string begin = "B-" + n + "\r\n";
    std::string end = "E-" + n + "\r\n";
    if (!page->wait_for_output(id, end)) return "";
    std::string out = page->output(id);
    std::size_t from = out.find(begin);
    std::size_t to = from == std::string::npos ? from : out.find(end, from);
    if (to == std::string::npos) return "";
    return out.substr(from + begin.size(), to - from - begin.size());
  }

  orvex::test::TempRoots roots;
  fs::path workspace;
  std::shared_ptr<PageRecorder> page = std::make_shared<PageRecorder>();
  std::unique_ptr<TerminalManager> terminals = std::make_unique<TerminalManager>(page->sender());
  int marks_ = 0;
};

TEST_F(TerminalManagerTest, TheFolderMustLieInsideTheWorkspace) {
  fs::path outside = fs::canonical(roots.root()) / "outside";
  fs::create_directories(outside);
  std::ofstream(workspace / "file.txt") << "x";
  fs::create_directory_symlink(outside, workspace / "link-out");
  fs::create_directory_symlink(workspace / "src", workspace / "link-in");
  fs::create_directories(roots.root() / "workspace-sibling");

  struct Case {
    std::string workspace_root;
    std::optional<std::string> cwd;
    std::string error;  // empty: the terminal opens
  };
  const std::string ws = workspace.string();
  const Case cases[] = {
      {ws, std::nullopt, ""},
      {ws, ws, ""},
      {ws, ws + "/src/..", ""},
      {ws, ws + "/link-in", ""},
      {ws, outside.string(), "terminal folder must be inside the workspace"},
      {ws, (roots.root() / "workspace-sibling").string(), "terminal folder must be inside the workspace"},
      {ws, ws + "/file.txt", "terminal folder must be inside the workspace"},
      {ws, ws + "/link-out", "terminal folder must be inside the workspace"},
      {ws, ws + "/missing", "terminal folder does not exist"},
      {ws + "/missing", ws, "workspace folder does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.workspace_root + " " + c.cwd.value_or("(none)"));
    TerminalCreateRequest r{"folders", c.workspace_root, c.cwd, std::nullopt, std::nullopt};
    if (c.error.empty()) {
      TerminalInfo info = terminals->create(r);
      EXPECT_EQ(fs::path(info.cwd), fs::canonical(c.cwd.value_or(ws)));
      terminals->close(info.id);
    } else {
      EXPECT_EQ(error_message([&] { terminals->create(r); }), c.error);
    }
  }
  EXPECT_TRUE(terminals->list(std::nullopt).empty());

  // The root folder has no last component to name the terminal by.
  TerminalInfo root = terminals->create({"folders", "/", std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(root.title, "Terminal");
  terminals->close(root.id);

  // The system's reason travels under the message.
  std::string chain = orvex::test::error_chain([&] { terminals->create({"folders", ws + "/missing", ws, {}, {}}); });
  EXPECT_EQ(chain.rfind("workspace folder does not exist: ", 0), 0u) << chain;
  EXPECT_NE(chain.find("No such file or directory"), std::string::npos) << chain;
}

TEST_F(TerminalManagerTest, InputComesBackAsOutputEventsAndTheExitEndsThem) {
  TerminalCreateRequest r = request();
  r.cwd = (workspace / "src").string();
  std::int64_t before = orvex::time::now_millis();
  TerminalInfo info = terminals->create(r);

  EXPECT_TRUE(is_uuid(info.id));
  EXPECT_EQ(info.workspace_id, "w1");
  EXPECT_EQ(info.cwd, (workspace / "src").string());
  EXPECT_EQ(info.shell, "/bin/sh");
  EXPECT_EQ(info.title, "src");
  EXPECT_EQ(info.status, "running");
  EXPECT_GE(info.created_at, static_cast<std::uint64_t>(before));
  EXPECT_EQ(info.exit_code, std::nullopt);

  // The shell runs in the folder, not as a login shell, with the terminal's variables.
  EXPECT_EQ(run(info.id, "pwd"), (workspace / "src").string() + "\r\n");
  EXPECT_EQ(run(info.id, "echo \"$0|$TERM|$COLORTERM|$ORVEX_TERMINAL\""), "/bin/sh|xterm-256color|truecolor|1\r\n");
  // Multi-byte text arrives intact once the chunks are put together.
  EXPECT_EQ(run(info.id, "printf 'h\\303\\251llo'"), "h\u00e9llo");

  terminals->write(info.id, "exit 3\n");
  json exit = page->wait_for_exit(info.id);
  ASSERT_FALSE(exit.is_null());
  EXPECT_EQ(exit["exitCode"], 3);
  EXPECT_EQ(exit["dataBase64"], nullptr);
  EXPECT_EQ(exit["message"], nullptr);

  // Sequences run from 1 without gaps; every event before the exit is output; the snapshot
  // holds exactly what the page received.
  std::vector<json> events = page->events(info.id);
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["sequence"], i + 1);
    EXPECT_EQ(events[i]["kind"], i + 1 == events.size() ? "exit" : "output");
  }
  std::vector<TerminalEvent> kept = terminals->snapshot(info.id, 0);
  ASSERT_EQ(kept.size(), events.size());
  EXPECT_EQ(json(nlohmann::ordered_json(kept.back())), events.back());
  EXPECT_EQ(terminals->snapshot(info.id, events.size() - 1).size(), 1u);
  EXPECT_TRUE(terminals->snapshot(info.id, events.size()).empty());

  // The exited terminal stays listed until it is closed.
  std::vector<TerminalInfo> listed = terminals->list(std::nullopt);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].status, "exited");
  EXPECT_EQ(listed[0].exit_code, 3u);
  terminals->close(info.id);
  EXPECT_TRUE(terminals->list(std::nullopt).empty());
}

TEST_F(TerminalManagerTest, AWorkspaceHoldsEightTerminalsUntilOneIsClosed) {
  std::vector<TerminalInfo> opened;
  for (int i = 0; i < 8; ++i) opened.push_back(terminals->create(request("busy")));
  // An exited shell still counts.
  terminals->write(opened[0].id, "exit\n");
  ASSERT_FALSE(page->wait_for_exit(opened[0].id).is_null());

  EXPECT_EQ(error_message([&] { terminals->create(request("busy")); }),
            "A workspace may have at most 8 terminals");
  TerminalInfo other = terminals->create(request("other"));
  EXPECT_EQ(terminals->list(std::string("busy")).size(), 8u);
  EXPECT_EQ(terminals->list(std::string("other")).size(), 1u);
  EXPECT_TRUE(terminals->list(std::string("nobody")).empty());

  std::vector<TerminalInfo> all = terminals->list(std::nullopt);
  ASSERT_EQ(all.size(), 9u);
  auto older = [](const TerminalInfo& a, const TerminalInfo& b) { return a.created_at < b.created_at; };
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), older));

  terminals->close(opened[0].id);
  EXPECT_NO_THROW(terminals->create(request("busy")));
}

TEST_F(TerminalManagerTest, SizesAreClampedWhenOpeningAndResizing) {
  struct Case {
    std::optional<std::uint16_t> cols, rows;
    std::string size;  // "rows cols" as the shell sees it
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "28 100"}, {0, 0, "1 2"},      {1, 1000, "300 2"},
      {1000, 1, "1 500"},                     {80, 24, "24 80"},
  };
  TerminalInfo resized = terminals->create(request("resize"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    TerminalCreateRequest r = request("open");
    r.cols = c.cols;
    r.rows = c.rows;
    TerminalInfo info = terminals->create(r);
    EXPECT_EQ(run(info.id, "stty size"), c.size + "\r\n");
    terminals->close(info.id);

    if (c.cols && c.rows) {
      terminals->resize(resized.id, *c.cols, *c.rows);
      EXPECT_EQ(run(resized.id, "stty size"), c.size + "\r\n");
    }
  }
}

TEST_F(TerminalManagerTest, WritesUpTo64KiBAndRefusesMore) {
  TerminalInfo info = terminals->create(request());
  // A program that reads raw input takes in every byte of the largest write.
  terminals->write(info.id, "stty raw -echo; printf 'R-%s' $((1+0)); head -c 65536 | wc -c\n");
  page->wait_for_output(info.id, "R-1");
  EXPECT_NO_THROW(terminals->write(info.id, std::string(65'536, 'x')));
  page->wait_for_output(info.id, "65536");

  const std::string too_long(65'537, 'x');
  EXPECT_EQ(error_message([&] { terminals->write(info.id, too_long); }), "terminal input exceeds 64 KiB");
  EXPECT_EQ(error_message([&] { terminals->write("nope", too_long); }), "terminal input exceeds 64 KiB");
  EXPECT_EQ(error_message([&] { terminals->write("nope", "x"); }), "Unknown terminal: nope");
  EXPECT_EQ(error_message([&] { terminals->resize("nope", 80, 24); }), "Unknown terminal: nope");
  EXPECT_EQ(error_message([&] { terminals->snapshot("nope", 0); }), "Unknown terminal: nope");
}

TEST_F(TerminalManagerTest, ClosingHangsUpAndReapsTheShellEvenWithABackgroundJobHoldingTheTerminal) {
  TerminalInfo info = terminals->create(request());
  // A background job keeps the terminal side open after the shell has gone.
  std::string pid_text = run(info.id, "sleep 300 & echo $$");
  pid_t pid = std::stoi(pid_text);
  ASSERT_GT(pid, 1);

  terminals->close(info.id);
  EXPECT_TRUE(terminals->list(std::nullopt).empty());
  EXPECT_EQ(error_message([&] { terminals->close(info.id); }), "Unknown terminal: " + info.id);

  json exit = page->wait_for_exit(info.id, std::chrono::seconds(10));
  ASSERT_FALSE(exit.is_null()) << "no exit event after the close";
  EXPECT_EQ(exit["exitCode"], 128 + SIGHUP);
  // Reaped already: no zombie is left for anybody to wait for.
  int status = 0;
  int reaped = ::waitpid(pid, &status, WNOHANG);
  int error = errno;
  EXPECT_EQ(reaped, -1);
  EXPECT_EQ(error, ECHILD);
}

// The shell leads a session of its own whose controlling terminal is the terminal: /dev/tty
// opens, and the terminal's size and job control work on it.
TEST_F(TerminalManagerTest, TheShellLeadsASessionWithTheTerminalAsItsControllingTerminal) {
  TerminalInfo info = terminals->create(request());
  EXPECT_EQ(run(info.id, "[ \"$(cut -d' ' -f6 /proc/$$/stat)\" = \"$$\" ] && echo leader"), "leader\r\n");
  EXPECT_EQ(run(info.id, "(exec 3</dev/tty) 2>/dev/null && echo controlling"), "controlling\r\n");
  terminals->close(info.id);
}

TEST_F(TerminalManagerTest, ShutdownHangsUpAndReapsEveryShell) {
  std::vector<std::pair<std::string, pid_t>> shells;
  for (const char* workspace_id : {"a", "b", "b"}) {
    TerminalInfo info = terminals->create(request(workspace_id));
    shells.emplace_back(info.id, std::stoi(run(info.id, "echo $$")));
  }
  terminals->shutdown();
  for (const auto& [id, pid] : shells) {
    SCOPED_TRACE(id);
    EXPECT_EQ(page->wait_for_exit(id, std::chrono::milliseconds(1))["exitCode"], 128 + SIGHUP);
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  }
}

/// The number on the last line of `text`: an interactive bash tells of a job it starts ("[1]
/// 1234") before the command's own output.
pid_t last_number(const std::string& text) {
  std::smatch match;
  if (!std::regex_search(text, match, std::regex("(\\d+)\\s*$"))) return 0;
  return static_cast<pid_t>(std::stoi(match[1].str()));
}

/// True once `pid` is gone or only a zombie waiting for its parent.
bool dead(pid_t pid) {
  detail::ProcessEntry entry;
  return !detail::read_process_entry(pid, &entry) || entry.ended();
}

// Ending a terminal, by closing it or at the application's exit, hangs it up as an emulator's
// window does: bash passes the hang-up to its jobs, so a plain background job ends with it,
// while what the user detached lives on; a shell that ignores the hang-up is killed.
TEST_F(TerminalManagerTest, EndingATerminalEndsItsJobsButNotWhatTheUserDetached) {
  if (::access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "no /bin/bash on this machine";
  roots.env().set("SHELL", "/bin/bash");
  for (const bool at_exit : {false, true}) {
    SCOPED_TRACE(at_exit ? "at the exit" : "closed");
    TerminalInfo info = terminals->create(request());
    TerminalInfo stubborn = terminals->create(request());
    const pid_t job = last_number(run(info.id, "sleep 600 & echo $!"));
    const pid_t nohup_job = last_number(run(info.id, "nohup sleep 601 >/dev/null 2>&1 & echo $!"));
    const pid_t disowned = last_number(run(info.id, "sleep 602 </dev/null >/dev/null 2>&1 & disown; echo $!"));
    const pid_t stubborn_shell = last_number(run(stubborn.id, "trap '' HUP; echo $$"));
    for (pid_t pid : {job, nohup_job, disowned, stubborn_shell}) ASSERT_GT(pid, 1);
    // nohup ignores the hang-up only once it runs: the job is detached once it has become sleep.
    for (pid_t pid : {job, nohup_job}) {
      ASSERT_TRUE(orvex::test::eventually(
          [&] { return orvex::test::slurp("/proc/" + std::to_string(pid) + "/comm") == "sleep\n"; }))
          << "job " << pid << " never ran sleep";
    }
    std::vector<std::pair<pid_t, detail::ProcessEntry>> detached;
    for (pid_t pid : {nohup_job, disowned}) {
      detail::ProcessEntry entry;
      ASSERT_TRUE(detail::read_process_entry(pid, &entry));
      detached.emplace_back(pid, entry);
    }
    struct EndDetached {
      const std::vector<std::pair<pid_t, detail::ProcessEntry>>& list;
      ~EndDetached() {
        for (const auto& [pid, entry] : list) detail::signal_if_same(pid, entry.start_ticks, SIGKILL);
      }
    } end_detached{detached};

    if (at_exit) {
      terminals->shutdown();
    } else {
      terminals->close(info.id);
      terminals->close(stubborn.id);
    }
    EXPECT_EQ(page->wait_for_exit(info.id, std::chrono::seconds(10))["exitCode"], 128 + SIGHUP);
    EXPECT_EQ(page->wait_for_exit(stubborn.id, std::chrono::seconds(10))["exitCode"], 128 + SIGKILL);
    EXPECT_TRUE(orvex::test::eventually([&] { return dead(job); })) << "the background job outlived its terminal";
    EXPECT_TRUE(dead(stubborn_shell));
    EXPECT_FALSE(dead(nohup_job)) << "the nohup job ended with its terminal";
    EXPECT_FALSE(dead(disowned)) << "the disowned job ended with its terminal";
    if (at_exit) {
      terminals->close(info.id);
      terminals->close(stubborn.id);
    }
  }
}

TEST_F(TerminalManagerTest, AFloodingTerminalWaitsForThePage) {
  TerminalInfo flood = terminals->create(request());
  TerminalInfo quiet = terminals->create(request());
  run(flood.id, "true");

  page->hold();
  std::size_t before = page->events(flood.id).size();
  terminals->write(flood.id, "yes\n");
  auto in_flight = [&](const std::vector<json>& events) {
    return events.size() - before >= static_cast<std::size_t>(TerminalSession::kEventsInFlight);
  };
  ASSERT_TRUE(page->wait_until(flood.id, in_flight));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The reader stopped at its window while the page held the events back.
  EXPECT_EQ(page->events(flood.id).size() - before, static_cast<std::size_t>(TerminalSession::kEventsInFlight));

  // Once the page takes them in, the output flows again, and the other terminal still answers.
  page->release();
  ASSERT_TRUE(page->wait_until(flood.id, [&](const auto& events) { return events.size() - before > 100; }));
  EXPECT_EQ(run(quiet.id, "echo still here"), "still here\r\n");
  terminals->write(flood.id, "\x03");
  terminals->close(flood.id);
  EXPECT_FALSE(page->wait_for_exit(flood.id).is_null());
}

TEST_F(TerminalManagerTest, TheShellDoesNotInheritTheApplicationsSecrets) {
  std::ofstream(roots.root() / ".env") << "CUSTOM_PROVIDER_KEY=from-env-file\nexport OTHER_PROVIDER_TOKEN='x'\n";
  for (const char* name : {"ORVEX_API_KEY", "OPENAI_API_KEY", "OPENROUTER_API_KEY", "ORVEX_DEVURE_API_KEY",
                           "ORVEX_DESKTOP_PROVIDER_LEASE", "ORVEX_OPTIMIZERS_SFT_SERVICE_TOKEN", "TMQ_WORKER_API_KEY",
                           "CUSTOM_PROVIDER_KEY", "OTHER_PROVIDER_TOKEN"}) {
    roots.env().set(name, "secret-value");
  }
  roots.env().set("ORVEX_DESKTOP_STARTUP_TIMING", "kept-value");
  roots.env().set("TERM", "dumb");

  TerminalInfo info = terminals->create(request());
  std::string env = run(info.id, "env");
  EXPECT_EQ(env.find("secret-value"), std::string::npos) << env;
  EXPECT_NE(env.find("ORVEX_DESKTOP_STARTUP_TIMING=kept-value"), std::string::npos) << env;
  EXPECT_NE(env.find("TERM=xterm-256color"), std::string::npos) << env;
  EXPECT_NE(env.find("ORVEX_TERMINAL=1"), std::string::npos) << env;
}

// How the application ends in the test below: it quits (the terminals are shut down, then the
// process ends) or it is killed outright.
enum class AppEnd { quit, killed };

/// The application as a test program run again for a death test: a terminal in which the user
/// detached a `nohup` job and a `setsid` one, and a run's process in a session of its own with a
/// child that left for a session of its own too. Each process writes its id to `folder` (whole,
/// by a rename); then the application ends as `end` says.
[[noreturn]] void application_with_a_terminal(const std::string& folder, AppEnd end) {
  // Each becomes a sleep once it has written its id to the file named by its $0. A $0 that is
  // already there (the shell's own path, should the name be lost on the way) is never written.
  const std::string writes_id =
      "[ ! -e \"$0\" ] || exit 9; echo $$ > \"$0.tmp\" && mv \"$0.tmp\" \"$0\" && exec sleep 600";
  const auto in_folder = [&](const char* name) { return folder + "/" + name; };
  {
    TerminalManager terminals([](std::string_view, std::string, std::function<void()> delivered) { delivered(); });
    const TerminalInfo info = terminals.create({"w", folder, std::nullopt, std::nullopt, std::nullopt});
    terminals.write(info.id, "nohup /bin/sh -c '" + writes_id + "' '" + in_folder("nohup") + "' >/dev/null 2>&1 &\n");
    terminals.write(info.id, "setsid /bin/sh -c '" + writes_id + "' '" + in_folder("setsid") +
                                 "' </dev/null >/dev/null 2>&1 &\n");
    // Then the shell ignores the hang-up and waits on a FIFO without a writer rather than on
    // the terminal, so that nothing but the application's end can end it.
    terminals.write(info.id, "trap '' HUP; mkfifo '" + in_folder("never") + "'; echo $$ > '" + in_folder("shell.tmp") +
                                 "' && mv '" + in_folder("shell.tmp") + "' '" + in_folder("shell") + "' && read x < '" +
                                 in_folder("never") + "'\n");

    SpawnOptions run;
    run.group = ProcessGroup::new_session;
    run.mark_owner = "optimizer-run:terminal-end";
    Child job = spawn({"/bin/sh", "-c", "setsid /bin/sh -c '" + writes_id + "' \"$1\" & " + writes_id,
                       in_folder("run"), in_folder("run-left")},
                      run);
    detail::ProcessEntry entry;
    if (detail::read_process_entry(job.pid(), &entry)) std::ofstream(in_folder("watcher")) << entry.parent;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (const char* name : {"shell", "nohup", "setsid", "run", "run-left", "watcher"}) {
      while (::access(in_folder(name).c_str(), F_OK) != 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          std::cerr << "no " << name << " process wrote its id\n";
          ::_exit(3);
        }
        ::usleep(10000);
      }
    }
    if (end == AppEnd::killed) ::raise(SIGKILL);
  }  // the run is left to the watcher, and the manager goes with every shell, as at the exit
  end_process(0);
}

/// Ends the application as `end` says and looks at what is left: what the user detached in its
/// terminal still runs once the watcher has done its work and a while after, while the shell and
/// everything of the run have ended. The survivors are ended at the end.
void end_the_application(AppEnd end) {
  const orvex::test::SharedFolder shared;
  const std::string folder = shared.path() + (end == AppEnd::quit ? "/quit" : "/killed");
  fs::create_directories(folder);
  orvex::test::TempRoots roots;
  roots.env().set("SHELL", "/bin/sh");
  if (end == AppEnd::quit) {
    EXPECT_EXIT(application_with_a_terminal(folder, end), ::testing::ExitedWithCode(0), "");
  } else {
    EXPECT_EXIT(application_with_a_terminal(folder, end), ::testing::KilledBySignal(SIGKILL), "");
  }
  const auto id_in = [&](const char* name) {
    const std::string text = orvex::test::slurp(folder + "/" + name);
    return text.empty() ? pid_t{0} : static_cast<pid_t>(std::stoi(text));
  };
  struct Survivor {
    pid_t pid;
    detail::ProcessEntry entry;
  };
  std::vector<Survivor> detached;
  for (const char* name : {"nohup", "setsid"}) {
    Survivor survivor{id_in(name), {}};
    ASSERT_GT(survivor.pid, 1) << name;
    detail::read_process_entry(survivor.pid, &survivor.entry);
    detached.push_back(survivor);
  }
  struct EndSurvivors {
    const std::vector<Survivor>& list;
    ~EndSurvivors() {
      for (const Survivor& s : list) detail::signal_if_same(s.pid, s.entry.start_ticks, SIGKILL);
    }
  } end_survivors{detached};

  const pid_t watcher = id_in("watcher");
  ASSERT_GT(watcher, 1);
  // The watcher ends once nothing of the application is left for it to end.
  EXPECT_TRUE(orvex::test::eventually([&] { return dead(watcher); })) << "the watcher did not finish";
  for (const char* name : {"shell", "run", "run-left"}) {
    const pid_t pid = id_in(name);
    ASSERT_GT(pid, 1) << name;
    EXPECT_TRUE(orvex::test::eventually([&] { return dead(pid); }))
        << "the " << name << " process outlived the application";
  }
  // Nothing of the application is left that could end them; they still run some time after.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  EXPECT_FALSE(dead(detached[0].pid)) << "the nohup job ended with the application";
  EXPECT_FALSE(dead(detached[1].pid)) << "the setsid job ended with the application";
}

TEST(TerminalEnd, WhatTheUserDetachedOutlivesAnApplicationThatQuits) { end_the_application(AppEnd::quit); }

TEST(TerminalEnd, WhatTheUserDetachedOutlivesAnApplicationThatIsKilled) { end_the_application(AppEnd::killed); }

}  // namespace
}  // namespace orvex::terminal
