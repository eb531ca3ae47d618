#include "core/process_records.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "core/line_reader.h"
#include "support/earlier_start.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/pid_hopper.h"
#include "support/temp_dir.h"

namespace orvex {
namespace {

using namespace std::chrono_literals;
using test::eventually;

const std::string kOwner = "test-owner";
const std::string kEarlierMark = test::earlier_mark(kOwner);

bool ended(pid_t pid) { return !process_running(pid); }

/// A process started as an earlier start of the application would have: carrying `mark` (none
/// when empty), in its own session when `session`, printing the pid of each process it starts.
struct StartedShell {
  Child child;
  LineReader lines;
};
StartedShell start_shell(const std::string& script, const std::string& mark, bool session = false) {
  SpawnOptions options = mark.empty() ? SpawnOptions{} : test::started_earlier(mark);
  options.std_out = Stdio::pipe();
  options.kill_on_drop = true;
  if (session) options.group = ProcessGroup::new_session;
  Child child = spawn({"/bin/sh", "-c", script}, options);
  LineReader lines(std::move(child.std_out()), 100);
  return StartedShell{std::move(child), std::move(lines)};
}

ProcessRecord earlier_record(Child& child, const std::string& mark) { return test::left_by_earlier_start(child, mark); }

// A record is acted on only while its process is the one recorded and carries the record's mark,
// which is never one of this start's: a line naming any other process ends nothing.
TEST(RecordedProcess, OnlyTheProcessRecordedThatCarriesTheMarkIsEnded) {
  StartedShell genuine = start_shell("sleep 600 & echo $!; wait", kEarlierMark);
  const pid_t grandchild = std::stoi(*genuine.lines.next());
  const ProcessRecord record = earlier_record(genuine.child, kEarlierMark);
  EXPECT_TRUE(record.leads_group);
  StartedShell unrelated = start_shell("echo; exec sleep 600", "", true);
  unrelated.lines.next();
  SpawnOptions ours;
  ours.mark_owner = kOwner;
  ours.kill_on_drop = true;
  Child current = spawn({"sleep", "600"}, ours);
  EXPECT_EQ(current.mark(), process_mark(kOwner));

  auto with = [&](auto change) {
    ProcessRecord changed = record;
    change(changed);
    return changed;
  };
  const std::vector<std::pair<std::string, ProcessRecord>> refused = {
      {"another start time", with([](ProcessRecord& r) { r.start_ticks += 1; })},
      {"another owner's mark", with([](ProcessRecord& r) { r.mark = "other-owner:0123456789abcdef0123456789abcdef"; })},
      {"no mark", with([](ProcessRecord& r) { r.mark.clear(); })},
      {"an unrelated process", earlier_record(unrelated.child, kEarlierMark)},
      {"a child of this start", earlier_record(current, current.mark())},
  };
  for (const auto& [name, forged] : refused) {
    EXPECT_FALSE(end_recorded_process(forged, 100ms, 100ms)) << name;
  }
  for (pid_t pid : {genuine.child.pid(), grandchild, unrelated.child.pid(), current.pid()}) {
    EXPECT_FALSE(ended(pid)) << pid;
  }

  EXPECT_TRUE(end_recorded_process(record, 500ms, 500ms));
  EXPECT_TRUE(eventually([&] { return ended(grandchild); }));
  EXPECT_TRUE(genuine.child.wait_for(10000ms).has_value());
  EXPECT_FALSE(record_of(genuine.child));
  EXPECT_FALSE(end_recorded_process(record, 100ms, 100ms));
  EXPECT_FALSE(process_start_ticks(0));
}

// What a gone application left running is ended, with what left the recorded group but kept the
// mark; forged lines for processes of the user (one leading a group with children), a record
// whose application still runs, and lines of another owner or that do not read end nothing.
TEST(LeftBehindProcesses, EndsWhatAGoneApplicationLeftAndNothingElse) {
  test::TempDir dir;
  const std::filesystem::path file = dir / "processes.jsonl";
  StartedShell genuine = start_shell("setsid sh -c 'echo $$; exec sleep 600' & wait", kEarlierMark);
  const pid_t left_its_group = std::stoi(*genuine.lines.next());
  StartedShell lone = start_shell("echo; exec sleep 600", "", true);
  lone.lines.next();
  StartedShell leader = start_shell("sleep 600 & echo $!; exec sleep 601", "", true);
  const pid_t member = std::stoi(*leader.lines.next());
  const std::string still_owned_mark = kOwner + ":fedcba9876543210fedcba9876543210";
  StartedShell still_owned = start_shell("echo; exec sleep 600", still_owned_mark);
  still_owned.lines.next();

  ProcessRecord owned = earlier_record(still_owned.child, still_owned_mark);
  owned.recorder = lone.child.pid();  // a recorder that still runs
  owned.recorder_ticks = *process_start_ticks(lone.child.pid());
  for (const ProcessRecord& record :
       {earlier_record(genuine.child, kEarlierMark), earlier_record(lone.child, kEarlierMark),
        earlier_record(leader.child, kEarlierMark), earlier_record(leader.child, "other-owner:" + kEarlierMark.substr(11)),
        owned}) {
    append_process_record(file, record);
  }
  std::ofstream(file, std::ios::app) << "{\"pid\": " << member << "}\nnot json\n";
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all, std::filesystem::perms(0600));

  EXPECT_GE(end_left_behind_processes(file, kOwner, 200ms, 1000ms), 2u);
  EXPECT_TRUE(eventually([&] { return ended(genuine.child.pid()) && ended(left_its_group); }));
  for (pid_t pid : {lone.child.pid(), leader.child.pid(), member, still_owned.child.pid()}) {
    EXPECT_FALSE(ended(pid)) << pid;
  }
  const std::vector<ProcessRecord> kept = read_process_records(file);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].pid, still_owned.child.pid());
  EXPECT_EQ(kept[0].mark, still_owned_mark);
}

// A record acts only with the seal of the folder it lies in: the line of another data root's
// record (sealed with that root's key) or an unsealed one ends nothing, whether the folder has
// a key of its own or none yet; the same record where it was made ends its process.
TEST(LeftBehindProcesses, ARecordOfAnotherDataRootEndsNothing) {
  test::TempDir root_a, root_b;
  StartedShell theirs = start_shell("echo; exec sleep 600", kEarlierMark);
  theirs.lines.next();
  const std::filesystem::path genuine = root_a / "processes.jsonl";
  append_process_record(genuine, earlier_record(theirs.child, kEarlierMark));
  const std::string line = test::slurp(genuine);
  ASSERT_NE(line.find("\"seal\":\""), std::string::npos);
  std::string unsealed = line;
  const std::size_t seal = unsealed.find("\"seal\":\"") + 8;
  unsealed.erase(seal, unsealed.find('"', seal) - seal);

  const std::filesystem::path forged = root_b / "processes.jsonl";
  for (bool own_key : {false, true}) {
    if (own_key) append_process_record(root_b / "other.jsonl", earlier_record(theirs.child, "other-owner:" + kEarlierMark.substr(kOwner.size() + 1)));
    test::spit(forged, line + unsealed);
    EXPECT_EQ(end_left_behind_processes(forged, kOwner, 100ms, 100ms), 0u) << "own key: " << own_key;
    EXPECT_FALSE(ended(theirs.child.pid())) << "own key: " << own_key;
  }
  EXPECT_EQ(std::filesystem::status(root_a / "process-records.key").permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0600));

  EXPECT_GE(end_left_behind_processes(genuine, kOwner, 200ms, 1000ms), 1u);
  EXPECT_TRUE(theirs.child.wait_for(60s).has_value());
}

// What carries a left-behind mark is ended even when it keeps moving to a fresh pid and ignores
// SIGTERM: each process is signalled as soon as a scan finds it.
TEST(LeftBehindProcesses, AProcessThatKeepsMovingToAFreshPidIsEndedByItsMark) {
  test::TempDir dir;
  const std::filesystem::path file = dir / "processes.jsonl";
  StartedShell anchor = start_shell("echo; exec sleep 600", kEarlierMark);
  anchor.lines.next();
  Child hopper = spawn(test::pid_hopper(), test::started_earlier(kEarlierMark));
  hopper.wait();  // its first generation has started the second
  append_process_record(file, earlier_record(anchor.child, kEarlierMark));
  ASSERT_TRUE(test::tag_alive(kEarlierMark));

  EXPECT_GE(end_left_behind_processes(file, kOwner, 200ms, 10000ms), 2u);
  EXPECT_TRUE(eventually([&] { return !test::tag_alive(kEarlierMark); }));
}

}  // namespace
}  // namespace orvex
