#include "core/process_records.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "core/digest.h"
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
// whose application still runs, lines of another owner or that do not read, and the record of a
// process an earlier version marked (its mark names no folder) end nothing.
TEST(LeftBehindProcesses, EndsWhatAGoneApplicationLeftAndNothingElse) {
  test::TempDir dir;
  const std::filesystem::path file = dir / "processes.jsonl";
  const std::string mark = test::earlier_mark(recorded_owner(dir.path(), kOwner));
  StartedShell genuine = start_shell("setsid sh -c 'echo $$; exec sleep 600' & wait", mark);
  const pid_t left_its_group = std::stoi(*genuine.lines.next());
  StartedShell lone = start_shell("echo; exec sleep 600", "", true);
  lone.lines.next();
  StartedShell leader = start_shell("sleep 600 & echo $!; exec sleep 601", "", true);
  const pid_t member = std::stoi(*leader.lines.next());
  const std::string still_owned_mark = recorded_owner(dir.path(), kOwner) + ":fedcba9876543210fedcba9876543210";
  StartedShell still_owned = start_shell("echo; exec sleep 600", still_owned_mark);
  still_owned.lines.next();
  StartedShell earlier_version = start_shell("echo; exec sleep 600", kEarlierMark);
  earlier_version.lines.next();

  ProcessRecord owned = earlier_record(still_owned.child, still_owned_mark);
  owned.recorder = lone.child.pid();  // a recorder that still runs
  owned.recorder_ticks = *process_start_ticks(lone.child.pid());
  for (const ProcessRecord& record :
       {earlier_record(genuine.child, mark), earlier_record(lone.child, mark), earlier_record(leader.child, mark),
        earlier_record(leader.child, test::earlier_mark(recorded_owner(dir.path(), "other-owner"))), owned,
        earlier_record(earlier_version.child, kEarlierMark)}) {
    append_process_record(file, record);
  }
  std::ofstream(file, std::ios::app) << "{\"pid\": " << member << "}\nnot json\n";
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all, std::filesystem::perms(0600));

  EXPECT_GE(end_left_behind_processes(file, kOwner, 200ms, 1000ms).ended, 2u);
  EXPECT_TRUE(eventually([&] { return ended(genuine.child.pid()) && ended(left_its_group); }));
  for (pid_t pid : {lone.child.pid(), leader.child.pid(), member, still_owned.child.pid(), earlier_version.child.pid()}) {
    EXPECT_FALSE(ended(pid)) << pid;
  }
  const std::vector<ProcessRecord> kept = read_process_records(file);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].pid, still_owned.child.pid());
  EXPECT_EQ(kept[0].mark, still_owned_mark);
}

// An owner's ending reaches every process of this start marked for it, one that left the group
// and session of the child it came from included, and nothing marked for another owner or not
// marked at all.
TEST(OwnMarkedProcesses, EveryProcessMarkedForTheOwnerEndsAndNothingElse) {
  SpawnOptions ours;
  ours.mark_owner = kOwner;
  ours.std_out = Stdio::pipe();
  ours.kill_on_drop = true;
  Child child = spawn({"/bin/sh", "-c", "setsid sh -c 'echo $$; exec sleep 600' & exec sleep 601"}, ours);
  LineReader says(std::move(child.std_out()), 100);
  const pid_t left_its_session = std::stoi(*says.next());
  SpawnOptions theirs;
  theirs.mark_owner = "other-owner";
  theirs.kill_on_drop = true;
  Child other = spawn({"sleep", "600"}, theirs);
  StartedShell unmarked = start_shell("echo; exec sleep 600", "", true);
  unmarked.lines.next();
  ASSERT_TRUE(eventually([&] { return process_carries_mark(left_its_session, process_mark(kOwner)); }));

  EXPECT_GE(end_own_marked_processes(kOwner, 200ms, 1000ms), 2u);
  EXPECT_TRUE(ended(left_its_session));
  EXPECT_TRUE(child.wait_for(60s).has_value());
  EXPECT_FALSE(ended(other.pid()));
  EXPECT_FALSE(ended(unmarked.child.pid()));
  EXPECT_EQ(end_own_marked_processes("", 100ms, 100ms), 0u);
}

// A record of the owner marked for its folder under another path (the data root was moved) is
// kept and ends nothing: what it names cannot be checked from here.
TEST(LeftBehindProcesses, ARecordOfTheFolderUnderItsOldPathIsKeptAndEndsNothing) {
  test::TempDir dir;
  const std::filesystem::path file = dir / "now" / "processes.jsonl";
  std::filesystem::create_directories(file.parent_path());
  const std::string mark = test::earlier_mark(recorded_owner(dir / "before", kOwner));
  StartedShell left = start_shell("echo; exec sleep 600", mark);
  left.lines.next();
  append_process_record(file, earlier_record(left.child, mark));
  const std::string records = test::slurp(file);

  const LeftBehind outcome = end_left_behind_processes(file, kOwner, 100ms, 100ms);
  EXPECT_EQ(outcome.ended, 0u);
  EXPECT_EQ(outcome.unchecked, 1u);
  EXPECT_FALSE(ended(left.child.pid()));
  EXPECT_EQ(test::slurp(file), records);
}

// The owner names the records' folder itself, however its path is written: before the folder
// is made, through a link, with ".."; another folder gives another owner.
TEST(LeftBehindProcesses, TheOwnerNamesTheFolderHoweverItsPathIsWritten) {
  test::TempDir dir;
  const std::filesystem::path folder = dir / "data" / "processes";
  const std::string owner = recorded_owner(folder, kOwner);
  EXPECT_TRUE(owner.starts_with(kOwner + "@")) << owner;
  std::filesystem::create_directories(folder);
  std::filesystem::create_symlink(dir / "data", dir / "link");
  for (const std::filesystem::path& spelled : {folder, dir / "link" / "processes", dir / "data" / "x" / ".." / "processes"}) {
    EXPECT_EQ(recorded_owner(spelled, kOwner), owner) << spelled;
  }
  EXPECT_NE(recorded_owner(dir / "other", kOwner), owner);
}

// A record acts only for a mark naming the folder it lies in, which a process carries only when a
// start recording there made it. A writer who can read everything in both data roots, and the
// other root's mark in its process's environment, still ends nothing of that root's: not with
// its records copied here, nor with its whole records folder copied over this one, nor with the
// mark sealed with any file this folder holds, nor by naming this folder in the mark, which the
// process does not carry, nor through a link here to their folder. The same record where it was
// made ends its process.
TEST(LeftBehindProcesses, ARecordOfAnotherDataRootEndsNothing) {
  namespace fs = std::filesystem;
  test::TempDir root_a, root_b;
  const std::string their_mark = test::earlier_mark(recorded_owner(root_b.path(), kOwner));
  StartedShell theirs = start_shell("echo; exec sleep 600", their_mark);
  theirs.lines.next();
  // Its environment reads again once the shell has become the sleep.
  ASSERT_TRUE(eventually([&] { return process_carries_mark(theirs.child.pid(), their_mark); }));
  const fs::path genuine = root_b / "processes.jsonl";
  append_process_record(genuine, earlier_record(theirs.child, their_mark));
  // This root's records of its own.
  const std::string our_mark = test::earlier_mark(recorded_owner(root_a.path(), "other-owner"));
  StartedShell ours = start_shell("echo; exec sleep 600", our_mark);
  ours.lines.next();
  append_process_record(root_a / "other.jsonl", earlier_record(ours.child, our_mark));

  const fs::path forged = root_a / "processes.jsonl";
  auto their_line = [&](const std::string& mark, const std::string& seal) {
    nlohmann::json line = nlohmann::json::parse(test::slurp(genuine));
    line["mark"] = mark;
    if (!seal.empty()) line["seal"] = seal;
    return line.dump() + "\n";
  };
  const std::string token = their_mark.substr(their_mark.rfind(':'));
  const std::vector<std::pair<std::string, std::function<void()>>> forgeries = {
      {"their record copied", [&] { test::spit(forged, test::slurp(genuine)); }},
      {"their records folder copied over this one",
       [&] {
         for (const fs::directory_entry& entry : fs::directory_iterator(root_b.path())) {
           fs::copy_file(entry.path(), root_a / entry.path().filename(), fs::copy_options::overwrite_existing);
         }
       }},
      {"their mark sealed with each file here",
       [&] {
         std::string lines;
         for (const fs::directory_entry& entry : fs::directory_iterator(root_a.path())) {
           if (entry.is_regular_file()) lines += their_line(their_mark, hmac_sha256_hex(test::slurp(entry.path()), their_mark));
         }
         test::spit(forged, lines);
       }},
      {"the mark naming this folder", [&] { test::spit(forged, their_line(recorded_owner(root_a.path(), kOwner) + token, "")); }},
  };
  for (const auto& [name, forge] : forgeries) {
    forge();
    EXPECT_EQ(end_left_behind_processes(forged, kOwner, 100ms, 100ms).ended, 0u) << name;
    EXPECT_FALSE(ended(theirs.child.pid())) << name;
  }
  // Nor through a folder here that is a link to their records folder, which keeps their records.
  fs::create_directory_symlink(root_b.path(), root_a / "swapped");
  EXPECT_EQ(end_left_behind_processes(root_a / "swapped" / genuine.filename(), kOwner, 100ms, 100ms).ended, 0u);
  EXPECT_FALSE(ended(theirs.child.pid()));
  EXPECT_TRUE(fs::exists(genuine));
  EXPECT_EQ(end_left_behind_processes(root_a / "other.jsonl", kOwner, 100ms, 100ms).ended, 0u);
  EXPECT_FALSE(ended(ours.child.pid()));

  EXPECT_GE(end_left_behind_processes(genuine, kOwner, 200ms, 1000ms).ended, 1u);
  EXPECT_TRUE(theirs.child.wait_for(60s).has_value());
}

// What carries a left-behind mark is ended even when it keeps moving to a fresh pid and ignores
// SIGTERM: each process is signalled as soon as a scan finds it.
TEST(LeftBehindProcesses, AProcessThatKeepsMovingToAFreshPidIsEndedByItsMark) {
  test::TempDir dir;
  const std::filesystem::path file = dir / "processes.jsonl";
  const std::string mark = test::earlier_mark(recorded_owner(dir.path(), kOwner));
  StartedShell anchor = start_shell("echo; exec sleep 600", mark);
  anchor.lines.next();
  Child hopper = spawn(test::pid_hopper(), test::started_earlier(mark));
  hopper.wait();  // its first generation has started the second
  append_process_record(file, earlier_record(anchor.child, mark));
  ASSERT_TRUE(test::tag_alive(mark));

  EXPECT_GE(end_left_behind_processes(file, kOwner, 200ms, 10000ms).ended, 2u);
  EXPECT_TRUE(eventually([&] { return !test::tag_alive(mark); }));
}

}  // namespace
}  // namespace orvex
