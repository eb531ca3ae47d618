#include "core/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <atomic>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>

#include "core/cancellation.h"
#include "core/error.h"
#include "core/line_reader.h"
#include "core/process_records.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/pid_hopper.h"
#include "support/shared_folder.h"
#include "support/pid_reuse.h"
#include "support/temp_dir.h"

namespace orvex {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

/// True once `pid` is gone from the process table or only a zombie of someone else's (the
/// grandchildren we check belong to init after their parent died).
bool dead(pid_t pid) {
  detail::ProcessEntry entry;
  return !detail::read_process_entry(pid, &entry) || entry.state == 'Z';
}

/// True once /proc has no entry for `pid` at all: it was reaped.
bool reaped(pid_t pid) { return access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0; }

using test::ended_by_our_signal;
using test::eventually;
using test::stranger_at;
using test::slurp;

RunOutput sh(const std::string& script, SpawnOptions options = {}, RunOptions run = {}) {
  return run_to_completion({"/bin/sh", "-c", script}, options, 10s, run);
}

TEST(RunToCompletion, CapturesBothStreamsAndTheExitStatus) {
  auto r = sh("printf 'out'; printf 'err' >&2; exit 3");
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");
  EXPECT_EQ(r.status.code(), 3);
  EXPECT_FALSE(r.status.success());
  EXPECT_EQ(r.status.to_string(), "exit status: 3");
}

TEST(RunToCompletion, LargeOutputOnBothStreamsAndLargeInputDoNotDeadlock) {
  // Each stream far exceeds a pipe's buffer; reading one after the other would hang.
  auto r = sh("head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2; head -c 1000000 /dev/zero");
  EXPECT_EQ(r.out.size(), 4000000u);
  EXPECT_EQ(r.err.size(), 2000000u);

  std::string input(3 * 1024 * 1024, 'x');
  input += "end";
  auto echoed = run_to_completion({"cat"}, {}, 10s, RunOptions{.input = input});
  EXPECT_EQ(echoed.out, input);
  EXPECT_TRUE(echoed.status.success());
}

TEST(RunToCompletion, InputTheChildDoesNotReadIsDropped) {
  auto r = sh("exec <&-; echo done", {}, RunOptions{.input = std::string(1 << 20, 'y')});
  EXPECT_EQ(r.out, "done\n");
}

TEST(RunToCompletion, OutputCapKeepsTheFirstBytes) {
  auto r = sh("head -c 5000 /dev/zero | tr '\\0' a; echo tail >&2", {}, RunOptions{.output_cap = 100});
  EXPECT_EQ(r.out, std::string(100, 'a'));
  EXPECT_TRUE(r.out_truncated);
  EXPECT_EQ(r.err, "tail\n");
  EXPECT_FALSE(r.err_truncated);
}

TEST(RunToCompletion, TimeoutEndsTheWholeGroup) {
  auto start = std::chrono::steady_clock::now();
  try {
    // The background sleep keeps the output pipe open; only a group kill ends it.
    run_to_completion({"/bin/sh", "-c", "sleep 30 & sleep 30"}, {}, 100ms);
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(error_is<TimedOut>(e));
    EXPECT_EQ(e.message(), "/bin/sh timed out after 100 ms");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // not the 30 s the sleeps would take
}

TEST(RunToCompletion, ACpuBudgetStopsAChildThatWorksButNotOneThatWaits) {
  // Waiting costs no CPU time: this child ends on its own long after its budget on the clock.
  RunOutput waited = run_to_completion({"/bin/sh", "-c", "sleep 0.5; echo done"}, {}, 10min,
                                       RunOptions{.cpu_limit = 100ms});
  EXPECT_EQ(waited.out, "done\n");
  try {
    run_to_completion({"/bin/sh", "-c", "while :; do :; done"}, {}, 10min, RunOptions{.cpu_limit = 200ms});
    FAIL();
  } catch (const Error& e) {
    ASSERT_TRUE(error_is<TimedOut>(e));
    EXPECT_TRUE(e.find<TimedOut>()->cpu);
    EXPECT_EQ(e.message(), "/bin/sh used 200 ms of CPU time without finishing");
  }
}

TEST(RunToCompletion, StopRequestCancels) {
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  try {
    run_to_completion({"sleep", "30"}, {}, std::nullopt, RunOptions{.stop = stop.get_token()});
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(error_is<Cancelled>(e));
    EXPECT_EQ(e.message(), "sleep cancelled");
  }
}

TEST(Spawn, FailuresNameTheProgramAndTheReason) {
  struct Case {
    Strings argv;
    SpawnOptions options;
    std::string message;
  };
  SpawnOptions bad_cwd;
  bad_cwd.cwd = "/nonexistent-orvex-dir";
  SpawnOptions bad_env;
  bad_env.set_env("A=B", "x");
  SpawnOptions bad_file;
  bad_file.std_out = Stdio::write_to("/nonexistent-orvex-dir/log");
  test::TempDir dir;
  std::string plain = (dir / "plain").string(), text = (dir / "text").string();
  std::ofstream(plain) << "x";
  std::ofstream(text) << "\x7f\x01not a program";
  std::filesystem::permissions(plain, std::filesystem::perms(0644));
  std::filesystem::permissions(text, std::filesystem::perms(0755));
  std::vector<Case> cases = {
      {{"/nonexistent/orvex-tool"}, {}, "spawn /nonexistent/orvex-tool: No such file or directory"},
      {{"orvex-no-such-program"}, {}, "spawn orvex-no-such-program: No such file or directory"},
      {{plain}, {}, "spawn " + plain + ": Permission denied"},
      {{text}, {}, "spawn " + text + ": Exec format error"},
      {{"true"}, bad_cwd, "spawn true: working folder /nonexistent-orvex-dir: No such file or directory"},
      {{"true"}, bad_env, "spawn true: invalid environment variable name `A=B`"},
      {{"true"}, bad_file, "spawn true: open /nonexistent-orvex-dir/log: No such file or directory"},
      {{"echo", std::string("a\0b", 3)}, {}, "spawn echo: an argument holds a NUL byte"},
      {{}, {}, "spawn: empty argument vector"},
  };
  for (const auto& c : cases) {
    try {
      spawn(c.argv, c.options);
      ADD_FAILURE() << "expected: " << c.message;
    } catch (const Error& e) {
      EXPECT_EQ(e.chain(), c.message);
    }
  }
}

TEST(Spawn, EnvironmentEditsAndMinimalEnvironment) {
  setenv("ORVEX_TEST_INHERITED", "parent", 1);
  setenv("ORVEX_TEST_REMOVED", "parent", 1);
  SpawnOptions edits;
  edits.set_env("ORVEX_TEST_SET", "a b=c").unset_env("ORVEX_TEST_REMOVED");
  auto r = run_to_completion({"env"}, edits, 10s);
  EXPECT_NE(r.out.find("\nORVEX_TEST_INHERITED=parent\n"), std::string::npos);
  EXPECT_NE(r.out.find("\nORVEX_TEST_SET=a b=c\n"), std::string::npos);
  EXPECT_EQ(r.out.find("ORVEX_TEST_REMOVED"), std::string::npos);

  SpawnOptions minimal;
  minimal.clear_env().keep_env("PATH").set_env("ONLY", "1");
  auto m = run_to_completion({"env"}, minimal, 10s);
  EXPECT_EQ(m.out, "ONLY=1\nPATH=" + std::string(getenv("PATH")) + "\n");

  SpawnOptions empty;
  empty.clear_env();
  auto e = run_to_completion({"env"}, empty, 10s);
  EXPECT_EQ(e.out, "") << "the program is still found without PATH";
  unsetenv("ORVEX_TEST_INHERITED");
  unsetenv("ORVEX_TEST_REMOVED");
}

TEST(Spawn, WorkingFolderAndFileStreams) {
  test::TempDir dir;
  {
    std::ofstream(dir / "in.txt") << "from file\n";
    std::ofstream(dir / "log.txt") << "old\n";
  }
  SpawnOptions o;
  o.cwd = dir.path();
  o.std_in = Stdio::read_from(dir / "in.txt");
  o.std_out = Stdio::append_to(dir / "log.txt");
  o.std_err = Stdio::write_to(dir / "err.txt");
  auto child = spawn({"/bin/sh", "-c", "pwd; cat; echo oops >&2"}, o);
  EXPECT_TRUE(child.wait().success());
  EXPECT_EQ(slurp(dir / "log.txt"), "old\n" + dir.path().string() + "\nfrom file\n");
  EXPECT_EQ(slurp(dir / "err.txt"), "oops\n");

  // A caller's descriptor is duplicated; both streams share it.
  int fd = open((dir / "both.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  SpawnOptions shared;
  shared.std_out = Stdio::fd(fd);
  shared.std_err = Stdio::fd(fd);
  EXPECT_TRUE(spawn({"/bin/sh", "-c", "echo 1; echo 2 >&2"}, shared).wait().success());
  close(fd);
  EXPECT_EQ(slurp(dir / "both.txt"), "1\n2\n");
}

TEST(Spawn, ChildGetsOnlyItsStandardDescriptors) {
  int leaked = dup2(open("/dev/null", O_RDONLY), 57);  // deliberately without close-on-exec
  ASSERT_EQ(leaked, 57);
  auto r = run_to_completion({"/bin/sh", "-c", "ls /proc/$$/fd"}, {}, 10s);
  close(57);
  EXPECT_EQ(r.out, "0\n1\n2\n");
}

// The child gets the application's umask as it is at the spawn, and the application's own is
// never changed meanwhile: a file another thread creates during spawns is never open to others.
TEST(Spawn, TheChildGetsTheUmaskAndFilesMadeMeanwhileStayNarrow) {
  const mode_t saved = ::umask(027);
  EXPECT_EQ(sh("umask").out, "0027\n");
  ::umask(077);
  EXPECT_EQ(sh("umask").out, "0077\n");
  ::umask(027);

  test::TempDir dir;
  std::atomic<bool> done{false};
  int created = 0;
  std::vector<std::string> wide;
  std::jthread probe([&] {
    for (; !done; ++created) {
      const std::string path = (dir / ("probe-" + std::to_string(created))).string();
      const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
      if (fd < 0) continue;
      struct stat st;
      if (::fstat(fd, &st) == 0 && (st.st_mode & 0777) != 0640) wide.push_back(path);
      ::close(fd);
      ::unlink(path.c_str());
    }
  });
  for (int i = 0; i < 300; ++i) spawn({"true"}).wait();
  done = true;
  probe.join();
  ::umask(saved);
  EXPECT_TRUE(wide.empty()) << wide.size() << " of " << created << " files were made wider than the umask";
}

TEST(Spawn, ProcessGroupAndSessionChoices) {
  SpawnOptions own;
  own.kill_on_drop = true;
  auto a = spawn({"sleep", "30"}, own);
  EXPECT_EQ(getpgid(a.pid()), a.pid());
  EXPECT_EQ(a.pgid(), a.pid());

  SpawnOptions session = own;
  session.group = ProcessGroup::new_session;
  auto b = spawn({"sleep", "30"}, session);
  EXPECT_EQ(getsid(b.pid()), b.pid());

  SpawnOptions same = own;
  same.group = ProcessGroup::inherit;
  auto c = spawn({"sleep", "30"}, same);
  EXPECT_EQ(getpgid(c.pid()), getpgrp());
  EXPECT_EQ(c.pgid(), std::nullopt);
  EXPECT_FALSE(c.signal_group(SIGTERM)) << "never signal our own group";
}

TEST(LineReader, ReadyWithAWaitSeesALineWrittenWhileItWaits) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  UniqueFd write_end(ends[1]);
  LineReader lines(UniqueFd(ends[0]), 100);
  EXPECT_FALSE(lines.line_ready());
  EXPECT_FALSE(lines.line_ready(1ms));  // nothing comes
  std::thread writer([&] {
    std::this_thread::sleep_for(20ms);
    ASSERT_EQ(::write(write_end.get(), "late\n", 5), 5);
  });
  EXPECT_TRUE(lines.line_ready(60s));  // answers once the line is there, long before its bound
  writer.join();
  EXPECT_EQ(lines.next(), "late");
}

TEST(Child, WaitWithDeadlineThenTerminate) {
  auto child = spawn({"sleep", "30"});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(child.wait_for(100ms), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_EQ(child.try_wait(), std::nullopt);

  auto status = child.terminate(2s);
  EXPECT_EQ(status.signal(), SIGTERM);
  EXPECT_EQ(status.to_string(), "signal: 15 (SIGTERM)");
  EXPECT_EQ(child.try_wait()->raw(), status.raw()) << "the status is kept after reaping";
  EXPECT_FALSE(child.signal(SIGKILL)) << "a reaped pid is never signalled";
  errno = 0;
  EXPECT_EQ(waitpid(child.pid(), nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Child, WaitEndsOnAStopRequestAndFromAnotherThread) {
  auto child = spawn({"sleep", "30"});
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(30ms);
    stop.request_stop();
  });
  EXPECT_EQ(child.wait_until(Child::TimePoint::max(), stop.get_token()), std::nullopt);

  std::optional<ExitStatus> seen;
  std::jthread waiter([&] { seen = child.wait(); });
  std::this_thread::sleep_for(20ms);
  child.kill();
  waiter.join();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->signal(), SIGKILL);
}

TEST(Child, TerminateEscalatesToKillAndReachesGrandchildren) {
  SpawnOptions o;
  o.std_out = Stdio::pipe();
  // The shell ignores TERM; its background sleep is a grandchild in the same group.
  auto child = spawn({"/bin/sh", "-c", "trap '' TERM; sleep 100 & echo $!; while :; do sleep 0.02; done"}, o);
  LineReader lines(std::move(child.std_out()), 100);
  auto grandchild_line = lines.next();
  ASSERT_TRUE(grandchild_line);
  pid_t grandchild = std::stoi(*grandchild_line);
  EXPECT_FALSE(dead(grandchild));

  auto start = std::chrono::steady_clock::now();
  auto status = child.terminate(200ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_EQ(status.signal(), SIGKILL);
  EXPECT_TRUE(eventually([&] { return dead(grandchild); }));
  EXPECT_FALSE(process_group_alive(child.pid()) && !dead(grandchild));
}

TEST(Child, DroppedHandlesLeaveNoZombie) {
  pid_t killed, finished, detached;
  {
    SpawnOptions o;
    o.kill_on_drop = true;
    killed = spawn({"sleep", "30"}, o).pid();  // killed and handed to the reaper
    finished = spawn({"sleep", "0.5"}).pid();  // left running, reaped when it ends
    auto child = spawn({"sleep", "0.5"}, o);
    detached = child.detach();  // detach never kills
    EXPECT_FALSE(child.valid());
    EXPECT_FALSE(dead(detached));
  }
  EXPECT_TRUE(eventually([&] { return reaped(killed); })) << "pid " << killed;
  EXPECT_TRUE(eventually([&] { return reaped(finished); })) << "pid " << finished;
  EXPECT_TRUE(eventually([&] { return reaped(detached); })) << "pid " << detached;
}

TEST(Child, MoveAssignmentDisposesOfTheOldChild) {
  SpawnOptions o;
  o.kill_on_drop = true;
  auto child = spawn({"sleep", "30"}, o);
  pid_t first = child.pid();
  child = spawn({"true"}, o);
  EXPECT_TRUE(eventually([&] { return reaped(first); }));
  EXPECT_TRUE(child.wait().success());
}

// A child's id, and the id of the group it leads, stay its own until its status is taken:
// another process cannot be given them meanwhile. Nothing the handle does (signalling the group,
// terminating, a kill on drop), before or after the status was taken, reaches another process
// that was given the id.
TEST(Child, AnIdIsNotGivenAwayUntilTheStatusIsTakenAndNoOtherProcessIsSignalled) {
  if (::access("/proc/sys/kernel/ns_last_pid", W_OK) != 0) {
    GTEST_SKIP() << "the next process id cannot be chosen here (/proc/sys/kernel/ns_last_pid is not writable)";
  }
  {
    const pid_t freed = fork();
    if (freed == 0) _exit(0);
    waitpid(freed, nullptr, 0);
    const std::optional<pid_t> control = stranger_at(freed);
    if (!control) GTEST_SKIP() << "this machine would not give a freed id to a new process within 50 tries";
    EXPECT_TRUE(ended_by_our_signal(*control));
  }
  struct Case {
    std::string name;
    bool take_status;
    std::function<void(Child&)> act;
  };
  const std::vector<Case> cases = {
      {"signal_group after the status was taken", true, [](Child& c) { c.signal_group(SIGTERM); }},
      {"terminate after the status was taken", true, [](Child& c) { c.terminate(100ms); }},
      {"signal_group of a child that ended", false, [](Child& c) { c.signal_group(SIGTERM); }},
      {"terminate of a child that ended", false, [](Child& c) { c.terminate(100ms); }},
      {"a handle dropped with kill_on_drop", false, [](Child& c) { Child gone = std::move(c); }},
  };
  int reused = 0;
  for (const Case& c : cases) {
    SpawnOptions options;
    options.kill_on_drop = true;
    Child child = spawn({"true"}, options);
    const pid_t target = child.pid();
    if (c.take_status) {
      EXPECT_TRUE(child.wait().success()) << c.name;
    } else {
      ASSERT_TRUE(eventually([&] { return !process_running(target); })) << c.name;
    }
    const std::optional<pid_t> stranger = stranger_at(target);
    if (!c.take_status) {
      EXPECT_FALSE(stranger) << c.name << ": id " << target << " was given to another process";
    }
    c.act(child);
    if (stranger) {
      ++reused;
      EXPECT_TRUE(ended_by_our_signal(*stranger)) << c.name << ": another process was signalled";
    }
  }
  std::cerr << "ids given to another process before the handle acted: " << reused << " of " << cases.size() << "\n";
}

// Once the status is taken, what the child left in its group is still reached, member by member.
TEST(Child, AGroupSignalAfterTheStatusReachesWhatTheChildLeftInIt) {
  SpawnOptions options;
  options.std_out = Stdio::pipe();
  Child child = spawn({"/bin/sh", "-c", "sleep 600 & echo $!"}, options);
  LineReader lines(std::move(child.std_out()), 100);
  const pid_t left = std::stoi(*lines.next());
  EXPECT_TRUE(child.wait().success());
  EXPECT_EQ(getpgid(left), child.pid());
  EXPECT_TRUE(child.signal_group(SIGKILL));
  EXPECT_TRUE(eventually([&] { return !process_running(left); }));
  EXPECT_FALSE(child.signal_group(SIGKILL)) << "nothing of the group is left";
}

// Once every member of a group whose leader was reaped has gone, its id may be given to a later
// child of ours that leads a group of its own: nothing done to the old group reaches that child.
TEST(Child, NothingDoneToAGroupThatEmptiedReachesALaterChildGivenItsId) {
  if (!test::pid_choice_available()) {
    GTEST_SKIP() << "the next process id cannot be chosen here (/proc/sys/kernel/ns_last_pid is not writable)";
  }
  struct Case {
    std::string name;
    std::function<void(Child&)> act;
  };
  const std::vector<Case> cases = {
      {"signal_group", [](Child& c) { c.signal_group(SIGTERM); }},
      {"terminate", [](Child& c) { c.terminate(100ms); }},
      {"end_child_groups after the handle went", [](Child& c) {
         const ChildGroup group = c.group();
         { Child gone = std::move(c); }
         end_child_groups({group}, 100ms);
       }},
  };
  int reused = 0;
  for (const Case& c : cases) {
    SpawnOptions options;
    options.std_out = Stdio::pipe();
    Child child = spawn({"/bin/sh", "-c", "sleep 600 & echo $!"}, options);
    LineReader lines(std::move(child.std_out()), 100);
    const pid_t left = std::stoi(*lines.next());
    const pid_t group = child.pid();
    ASSERT_TRUE(child.wait().success()) << c.name;
    // The group empties: its id is free once the member is reaped too.
    ASSERT_EQ(::kill(left, SIGKILL), 0) << c.name;
    ASSERT_TRUE(eventually([&] { return reaped(left); })) << c.name;
    std::optional<Child> later = test::child_at(group);
    if (!later) continue;
    ++reused;
    ASSERT_EQ(getpgid(later->pid()), group) << c.name;
    c.act(child);
    EXPECT_TRUE(test::ended_by_our_signal(*later)) << c.name << ": a later child of ours was signalled";
  }
  if (reused == 0) GTEST_SKIP() << "this machine would not give a freed id to a new child within 50 tries";
}

// After the reap, a process a noted member starts in the group is reached while that member is
// still in it, and only then: with no noted member left, a process of the group cannot be told
// from one of a later group given the id, so it is left alone.
TEST(Child, AProcessThatCameToTheGroupAfterTheReapIsReachedOnlyBesideANotedMember) {
  struct Case {
    std::string name;
    bool member_stays;
  };
  for (const Case& c : {Case{"beside the member", true}, Case{"after the member has gone", false}}) {
    test::TempDir dir;
    const std::string fifo = (dir / "go").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    SpawnOptions options;
    options.std_out = Stdio::pipe();
    // The member waits for a line, then starts a sleep in the group and becomes a sleep itself.
    Child child = spawn({"/bin/sh", "-c", "( read go < \"$0\"; sleep 600 & echo $!; exec sleep 600 ) & echo $!", fifo},
                        options);
    LineReader lines(std::move(child.std_out()), 100);
    const pid_t member = std::stoi(*lines.next());
    ASSERT_TRUE(child.wait().success()) << c.name;
    std::ofstream(fifo) << "go\n";
    const pid_t newcomer = std::stoi(*lines.next());
    ASSERT_EQ(getpgid(newcomer), child.pid()) << c.name;
    if (c.member_stays) {
      EXPECT_TRUE(child.signal_group(SIGKILL)) << c.name;
      EXPECT_TRUE(eventually([&] { return !process_running(member) && !process_running(newcomer); })) << c.name;
    } else {
      ASSERT_EQ(::kill(member, SIGKILL), 0);
      ASSERT_TRUE(eventually([&] { return reaped(member); })) << c.name;
      EXPECT_FALSE(child.signal_group(SIGKILL)) << c.name;
      EXPECT_FALSE(child.group().alive()) << c.name;
      EXPECT_TRUE(process_running(newcomer)) << c.name;
      ::kill(newcomer, SIGKILL);
    }
  }
}

TEST(TerminateProcessGroups, TermFirstKillOnlyWhenNeeded) {
  SpawnOptions o;
  o.kill_on_drop = true;
  auto polite = spawn({"sleep", "30"}, o);
  o.std_out = Stdio::pipe();
  auto stubborn = spawn({"/bin/sh", "-c", "trap '' TERM; echo ready; while :; do sleep 0.02; done"}, o);
  LineReader ready(std::move(stubborn.std_out()), 100);
  ASSERT_EQ(ready.next(), "ready");

  std::jthread reap_polite([&] { polite.wait(); });  // someone reaps the leader, as an owner would
  auto killed = terminate_process_groups({polite.pid(), stubborn.pid(), 0, 1, getpgrp()}, 1s);
  EXPECT_EQ(killed, std::vector<pid_t>{stubborn.pid()});
  EXPECT_EQ(stubborn.wait().signal(), SIGKILL);
  reap_polite.join();
  EXPECT_FALSE(process_group_alive(polite.pid()));
}

TEST(TerminateProcessGroups, GraceIsMeasuredOnTheGivenClock) {
  SpawnOptions o;
  o.kill_on_drop = true;
  o.std_out = Stdio::pipe();
  const std::string stubborn = "trap '' TERM; echo ready; while :; do sleep 0.02; done";
  auto a = spawn({"/bin/sh", "-c", stubborn}, o);
  auto b = spawn({"/bin/sh", "-c", stubborn}, o);
  LineReader ready_a(std::move(a.std_out()), 100), ready_b(std::move(b.std_out()), 100);
  ASSERT_EQ(ready_a.next(), "ready");
  ASSERT_EQ(ready_b.next(), "ready");

  ManualClock clock;
  // Runs `end` on a thread; it must not finish in real time, only once the clock has moved an
  // hour past the moment it started waiting (the clock is advanced until it finishes).
  auto ends_only_on_the_clock = [&](auto end) {
    std::atomic<bool> done{false};
    std::jthread ender([&] {
      end();
      done = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(done) << "an hour of grace has not passed on the manual clock";
    while (!done) {
      clock.advance(1h);
      std::this_thread::sleep_for(10ms);
    }
  };
  std::vector<pid_t> killed;
  ends_only_on_the_clock([&] { killed = terminate_process_groups({b.pid()}, 1h, clock); });
  EXPECT_EQ(killed, std::vector<pid_t>{b.pid()});
  EXPECT_EQ(b.wait().signal(), SIGKILL);

  std::optional<ExitStatus> a_status;
  ends_only_on_the_clock([&] { a_status = a.terminate(1h, clock); });
  EXPECT_EQ(a_status->signal(), SIGKILL);
}

TEST(StopProcessGroup, TermFirstThenKillTheWholeGroup) {
  SpawnOptions o;
  o.std_out = Stdio::pipe();
  pid_t polite = spawn({"sleep", "30"}).detach();  // reaped in the background, as a helper is
  // The shell ignores TERM; its background sleep is a grandchild in the same group.
  auto stubborn_child = spawn({"/bin/sh", "-c", "trap '' TERM; sleep 100 & echo $!; while :; do sleep 0.02; done"}, o);
  LineReader lines(std::move(stubborn_child.std_out()), 100);
  auto grandchild_line = lines.next();
  ASSERT_TRUE(grandchild_line);
  pid_t grandchild = std::stoi(*grandchild_line);
  pid_t stubborn = stubborn_child.detach();

  EXPECT_TRUE(process_running(polite));
  EXPECT_EQ(stop_process_group(polite, 10s, 10s), GroupStop::ended);
  EXPECT_FALSE(process_running(polite));

  EXPECT_EQ(stop_process_group(stubborn, 200ms, 10s), GroupStop::killed);
  EXPECT_FALSE(process_running(stubborn));
  EXPECT_FALSE(process_group_alive(stubborn));
  EXPECT_TRUE(eventually([&] { return dead(grandchild); }));

  // Nothing of ours, nothing that is gone, and no id below 2 is ever signalled.
  for (pid_t refused : {pid_t{0}, pid_t{1}, getpid(), getpgrp(), polite}) {
    EXPECT_EQ(stop_process_group(refused, 10ms, 10ms), GroupStop::not_signalled) << refused;
  }
}

TEST(StopProcessGroup, AChildStillHeldIsKilledButStaysForItsOwnerToReap) {
  SpawnOptions o;
  o.std_out = Stdio::pipe();
  auto stubborn = spawn({"/bin/sh", "-c", "trap '' TERM; echo ready; exec sleep 60"}, o);
  LineReader ready(std::move(stubborn.std_out()), 100);
  ASSERT_EQ(ready.next(), "ready");
  EXPECT_EQ(stop_process_group(stubborn.pid(), 100ms, 60s), GroupStop::killed) << "a zombie counts as ended";
  EXPECT_FALSE(process_running(stubborn.pid()));
  std::optional<ExitStatus> status = stubborn.wait_for(5000ms);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal(), SIGKILL);
}

// A process that is killed outright takes its children with it: the watcher ends each child
// that stayed in our group, and each child's own group (below). One given away with detach() is
// left alone.
TEST(ChildWatch, ChildrenEndWithAProcessThatIsKilled) {
  const test::SharedFolder shared;
  const std::string& folder = shared.path();
  const std::string same_group_file = folder + "/same_group";
  const std::string detached_file = folder + "/detached";
  EXPECT_EXIT(
      {
        SpawnOptions inherit;
        inherit.group = ProcessGroup::inherit;
        Child same = spawn({"sleep", "600"}, inherit);
        Child kept = spawn({"sleep", "600"});
        std::ofstream(detached_file) << kept.detach();
        std::ofstream(same_group_file) << same.pid();
        raise(SIGKILL);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  const pid_t same_group = std::stoi(slurp(same_group_file));
  const pid_t kept = std::stoi(slurp(detached_file));
  EXPECT_TRUE(eventually([&] { return dead(same_group); }, 60s));
  EXPECT_FALSE(dead(kept));
  ::kill(kept, SIGKILL);
}

TEST(ChildWatch, ATrapIgnoringGroupIsKilledWhenItsParentIsKilled) {
  const test::SharedFolder shared;
  const std::string& folder = shared.path();
  const std::string leader_file = folder + "/leader";
  const std::string grandchild_file = folder + "/grandchild";
  EXPECT_EXIT(
      {
        Child child = spawn({"/bin/sh", "-c",
                             "trap '' TERM; sleep 600 & echo $! > '" + grandchild_file + "'; echo $$ > '" + leader_file +
                                 "'; while :; do sleep 0.05; done"});
        while (access(leader_file.c_str(), F_OK) != 0 || slurp(leader_file).empty()) usleep(10000);
        raise(SIGKILL);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  const pid_t leader = std::stoi(slurp(leader_file));
  const pid_t grandchild = std::stoi(slurp(grandchild_file));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually([&] { return dead(leader) && dead(grandchild); }, 60s));
  std::cerr << "the group ended " << std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start).count()
            << " ms after its parent was killed\n";
}

// What a child starts that leaves its group and session, even with an environment of its own, is
// re-parented to the watcher when its parent ends, and ended with a process that is killed.
TEST(ChildWatch, DescendantsThatLeftTheGroupEndWithAProcessThatIsKilled) {
  const test::SharedFolder shared;
  const std::string& folder = shared.path();
  const std::string own_session = folder + "/own_session";
  const std::string bare = folder + "/bare";
  // Each writes its pid (whole, by a rename) and becomes a sleep of its own session. A $0 that is
  // already there (the shell's own path, should the name be lost on the way) is never written.
  auto leaving = [](const std::string& prefix, const std::string& file) {
    return prefix + " /bin/sh -c '[ ! -e \"$0\" ] || exit 9; echo $$ > \"$0.tmp\" && mv \"$0.tmp\" \"$0\" && exec sleep 600' '" +
           file + "' &";
  };
  EXPECT_EXIT(
      {
        Child child = spawn({"/bin/sh", "-c", leaving("setsid", own_session) + leaving("setsid env -i", bare) + " wait"});
        while (access(own_session.c_str(), F_OK) != 0 || access(bare.c_str(), F_OK) != 0) usleep(10000);
        raise(SIGKILL);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  const pid_t in_own_session = std::stoi(slurp(own_session));
  const pid_t with_bare_environment = std::stoi(slurp(bare));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually([&] { return dead(in_own_session) && dead(with_bare_environment); }, 60s));
  std::cerr << "the processes that left their group ended "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()
            << " ms after the application was killed\n";
  for (pid_t pid : {in_own_session, with_bare_environment}) {
    if (!dead(pid)) ::kill(pid, SIGKILL);
  }
}

/// The parent of process `pid`, or 0 when it cannot be read.
pid_t parent_of(pid_t pid);

// A process that left its group, ignores SIGTERM and keeps moving to a fresh pid is ended all
// the same when the application is killed, and the watcher then ends too.
TEST(ChildWatch, AProcessThatKeepsMovingToAFreshPidEndsWithAProcessThatIsKilled) {
  const test::SharedFolder shared;
  const std::string& folder = shared.path();
  const std::string watcher_file = folder + "/watcher";
  const std::string tag = "pid-hopper:" + folder;
  EXPECT_EXIT(
      {
        Child hopper = spawn(test::pid_hopper(), test::hopper_tagged(tag));
        std::ofstream(watcher_file + ".tmp") << parent_of(hopper.pid());
        std::rename((watcher_file + ".tmp").c_str(), watcher_file.c_str());
        hopper.wait();  // its first generation has started the second
        raise(SIGKILL);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  const pid_t watcher = std::stoi(slurp(watcher_file));
  const auto start = std::chrono::steady_clock::now();
  // The watcher ends only once nothing below it is left: what runs after it has nobody to end it.
  EXPECT_TRUE(eventually([&] { return dead(watcher); }, 60s));
  const bool outlived = test::tag_alive(tag);
  EXPECT_FALSE(outlived) << "the pid hopper outlived the watcher";
  std::cerr << "the pid hopper and the watcher ended "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()
            << " ms after the application was killed\n";
  if (outlived) end_marked_processes(tag, 0ms, 10s);
}

/// The process watcher of this process: its child named "orvex-watch", or 0.
pid_t own_watcher() {
  struct Search {
    pid_t found = 0;
  } search;
  detail::walk_processes(
      [](pid_t pid, void* context) {
        detail::ProcessEntry entry;
        char name[32];
        if (detail::read_process_entry(pid, &entry) && entry.parent == getpid() &&
            detail::read_small_file(("/proc/" + std::to_string(pid) + "/comm").c_str(), name, sizeof name) > 0 &&
            std::string(name) == "orvex-watch\n") {
          static_cast<Search*>(context)->found = pid;
        }
        return static_cast<Search*>(context)->found == 0;
      },
      &search);
  return search.found;
}

// Without pidfds the application starts its children itself, and the watcher ends them by their
// ids when the application is killed. A child that had ended is reaped by its new parent then,
// and its id may go to another process while the watcher is still ending the rest: that process
// is not signalled.
TEST(ChildWatch, WithoutPidfdsTheWatcherNeverSignalsAnotherProcessGivenTheIdOfAChildOfTheApplication) {
  if (!test::pid_choice_available()) {
    GTEST_SKIP() << "the next process id cannot be chosen here (/proc/sys/kernel/ns_last_pid is not writable)";
  }
  const test::SharedFolder shared;
  const std::string ended_file = shared.path() + "/ended";
  const std::string watcher_file = shared.path() + "/watcher";
  EXPECT_EXIT(
      {
        detail::pretend_kernel_without_pidfds();
        Child ended = spawn({"true"});  // never waited for: its status is still to be taken
        SpawnOptions options;
        options.std_out = Stdio::pipe();
        // Ignores SIGTERM, so the watcher goes on ending for a second after the application.
        Child stubborn = spawn({"/bin/sh", "-c", "trap '' TERM; echo ready; while :; do sleep 0.05; done"}, options);
        LineReader ready(std::move(stubborn.std_out()), 100);
        if (ready.next() != "ready") _exit(2);
        while (process_running(ended.pid())) usleep(1000);
        const pid_t watcher = own_watcher();
        detail::ProcessEntry entry;
        if (watcher == 0 || !detail::read_process_entry(watcher, &entry)) _exit(3);
        std::ofstream(watcher_file + ".tmp") << watcher << " " << entry.start_ticks;
        std::rename((watcher_file + ".tmp").c_str(), watcher_file.c_str());
        std::ofstream(ended_file + ".tmp") << ended.pid() << " " << stubborn.pid();
        std::rename((ended_file + ".tmp").c_str(), ended_file.c_str());
        raise(SIGKILL);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  std::istringstream children_text(slurp(ended_file));
  pid_t ended = 0, stubborn = 0;
  children_text >> ended >> stubborn;
  std::istringstream watcher_text(slurp(watcher_file));
  pid_t watcher = 0;
  std::uint64_t watcher_ticks = 0;
  watcher_text >> watcher >> watcher_ticks;
  auto watcher_runs = [&] {
    detail::ProcessEntry entry;
    return detail::read_process_entry(watcher, &entry) && entry.start_ticks == watcher_ticks && !entry.ended();
  };
  if (!eventually([&] { return reaped(ended); }, 10s)) GTEST_SKIP() << "nobody reaped the child the application left";
  const std::optional<pid_t> stranger = stranger_at(ended);
  if (!stranger) GTEST_SKIP() << "this machine would not give the freed id to a new process within 50 tries";
  if (!watcher_runs()) {
    ::kill(*stranger, SIGKILL);
    waitpid(*stranger, nullptr, 0);
    GTEST_SKIP() << "the watcher had ended before the id was given again";
  }
  EXPECT_TRUE(eventually([&] { return !watcher_runs(); }));
  EXPECT_TRUE(ended_by_our_signal(*stranger)) << "the watcher signalled the process given the id " << ended;
  EXPECT_TRUE(dead(stubborn)) << "the child that was still running outlived the watcher";
}

/// The parent of process `pid`, or 0 when it cannot be read.
pid_t parent_of(pid_t pid) {
  detail::ProcessEntry entry;
  return detail::read_process_entry(pid, &entry) ? entry.parent : 0;
}

// A watcher killed on its own takes nothing with it: its children run on and can still be waited
// for, and the next child is started by a new watcher. The status of a child that had ended is
// kept (the watcher told it at once); one that ends after the watcher is gone reads as lost, not
// as killed.
TEST(ChildWatch, AWatcherKilledOnItsOwnLeavesItsChildrenToBeWaitedFor) {
  Child finished = spawn({"true"});
  Child first = spawn({"sleep", "600"});
  const pid_t watcher = parent_of(first.pid());
  ASSERT_NE(watcher, getpid()) << "children are started by the watcher";
  ASSERT_TRUE(eventually([&] { return !process_running(finished.pid()); }));
  spawn({"true"}).wait();  // a request the watcher answers after it has seen `finished` end
  ASSERT_EQ(::kill(watcher, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return reaped(watcher); }));
  EXPECT_FALSE(dead(first.pid()));

  Child second = spawn({"sleep", "600"});
  const pid_t next = parent_of(second.pid());
  EXPECT_NE(next, watcher);
  EXPECT_NE(next, getpid());
  EXPECT_EQ(finished.wait().to_string(), "exit status: 0");
  EXPECT_TRUE(first.signal(SIGTERM));
  const std::optional<ExitStatus> lost = first.wait_for(60s);
  ASSERT_TRUE(lost.has_value());
  EXPECT_TRUE(lost->is_lost());
  EXPECT_FALSE(lost->success());
  EXPECT_EQ(lost->signal(), std::nullopt);
  EXPECT_EQ(lost->code(), std::nullopt);
  EXPECT_EQ(lost->to_string(), "exit status lost: the process watcher ended before reporting it");
  EXPECT_EQ(second.terminate(2s).signal(), SIGTERM);
}

TEST(LineReader, SplitsLinesAndSkipsOverlongOnes) {
  struct Case {
    std::string input;
    std::size_t cap;
    Strings expected;  // "!" marks a LineTooLong failure
  };
  std::string huge(1 << 20, 'x');
  std::vector<Case> cases = {
      {"a\nb\r\n\nlast", 10, {"a", "b", "", "last"}},
      {"12345\n123456\nok\n", 5, {"12345", "!", "ok"}},
      {huge + "\nnext\n", 100, {"!", "next"}},
      {"short\n" + huge, 100, {"short", "!"}},
      {"", 10, {}},
  };
  for (const auto& c : cases) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    std::jthread writer([&, fd = ends[1]] {
      write_all(fd, c.input);
      close(fd);
    });
    LineReader reader(UniqueFd(ends[0]), c.cap);
    Strings got;
    for (;;) {
      try {
        auto line = reader.next();
        if (!line) break;
        got.push_back(*line);
      } catch (const Error& e) {
        ASSERT_TRUE(error_is<LineTooLong>(e));
        EXPECT_EQ(e.message(), "line longer than " + std::to_string(c.cap) + " bytes");
        got.push_back("!");
      }
    }
    EXPECT_EQ(got, c.expected) << c.input.substr(0, 30);
  }
}

TEST(LineReader, StopRequestEndsAWaitingRead) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  UniqueFd keep_open(ends[1]);
  LineReader reader(UniqueFd(ends[0]), 100);
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(30ms);
    write_all(keep_open.get(), "partial");
    std::this_thread::sleep_for(30ms);
    stop.request_stop();
  });
  EXPECT_EQ(reader.next(stop.get_token()), std::nullopt);
  stopper.join();
  write_all(keep_open.get(), " line\n");
  EXPECT_EQ(reader.next(), "partial line") << "a stop loses nothing already read";
}

TEST(LineReader, DeadlineEndsAWaitingReadWithoutLosingBytes) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  UniqueFd keep_open(ends[1]);
  LineReader reader(UniqueFd(ends[0]), 100);
  write_all(keep_open.get(), "partial");
  try {
    reader.next({}, std::chrono::steady_clock::now() + 50ms);
    ADD_FAILURE() << "a silent peer must not hold the reader past its deadline";
  } catch (const Error& e) {
    EXPECT_TRUE(error_is<TimedOut>(e));
    EXPECT_EQ(e.message(), "no line before the deadline");
  }
  write_all(keep_open.get(), " line\n");
  EXPECT_EQ(reader.next({}, std::chrono::steady_clock::now() + 5s), "partial line");
}

TEST(WriteAll, ClosedReaderFailsWithoutKillingUs) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  close(ends[0]);
  UniqueFd w(ends[1]);
  try {
    write_all(w.get(), "data");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.chain(), "write: Broken pipe");
  }
}

}  // namespace
}  // namespace orvex
