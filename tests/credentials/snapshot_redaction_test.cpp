#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "credentials/snapshot_redaction.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/outside_files.h"
#include "support/temp_dir.h"

namespace orvex::credentials {
namespace {

namespace fs = std::filesystem;

TEST(SnapshotText, MasksSecretAssignmentsAndLeavesEverythingElse) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string m = "'<redacted-by-orvex-desktop>'";
  const Case cases[] = {
      {"export OPENROUTER_API_KEY='sk-or-123'\n", "export OPENROUTER_API_KEY=" + m + "\n"},
      {"ORVEX_DESKTOP_PROVIDER_LEASE=odl_abc\n", "ORVEX_DESKTOP_PROVIDER_LEASE=" + m + "\n"},
      {"  export    OPENAI_API_KEY=\"sk x\" # note", "  export    OPENAI_API_KEY=" + m},
      {"declare -x ORVEX_API_KEY=\"sk-1\"\n", "declare -x ORVEX_API_KEY=" + m + "\n"},
      {"\tdeclare -rx ORVEX_DEVURE_API_KEY=\"d\"\n", "\tdeclare -rx ORVEX_DEVURE_API_KEY=" + m + "\n"},
      {"OPENAI_API_KEY=\n", "OPENAI_API_KEY=" + m + "\n"},
      // Lines that are not such an assignment stay as they are.
      {"PATH=/usr/bin\n", "PATH=/usr/bin\n"},
      {"export OPENAI_API_KEY_OLD=sk\n", "export OPENAI_API_KEY_OLD=sk\n"},
      {"openai_api_key=sk\n", "openai_api_key=sk\n"},
      {"export=1\n", "export=1\n"},
      {"=OPENAI_API_KEY\n", "=OPENAI_API_KEY\n"},
      {"echo OPENAI_API_KEY=sk\n", "echo OPENAI_API_KEY=sk\n"},
      {"", ""},
      // Line ends become line feeds; a final line feed stays, none is added.
      {"A=1\r\nB=2\r\n", "A=1\nB=2\n"},
      {"A=1\n\nB=2", "A=1\n\nB=2"},
      // Bytes that are not UTF-8 pass through.
      {"X=\xff\xfe\nOPENAI_API_KEY=\xff\n", "X=\xff\xfe\nOPENAI_API_KEY=" + m + "\n"},
  };
  for (const Case& c : cases) {
    std::string once = redact_snapshot_text(c.in);
    EXPECT_EQ(once, c.out) << c.in;
    EXPECT_EQ(redact_snapshot_text(once), once) << "a second pass changes nothing: " << c.in;
  }
}

struct SnapshotScrub : ::testing::Test {
  test::TempDir dir;
  fs::path root = dir.path() / "codex";
  fs::path snapshots(const std::string& home) { return root / "homes" / home / "shell_snapshots"; }
  void write(const fs::path& file, std::string_view text, fs::perms mode) {
    test::spit(file, text);
    fs::permissions(file, mode, fs::perm_options::replace);
  }
};

TEST_F(SnapshotScrub, RewritesOnlyFilesThatHoldSecretsAndRestrictsEveryFile) {
  const fs::path secret = snapshots("conv-1") / "snap.sh";
  const fs::path windows = snapshots("conv-1") / "crlf.sh";
  const fs::path clean = snapshots("conv-2") / "clean.sh";
  const fs::path done = snapshots("conv-2") / "done.sh";
  const fs::path binary = snapshots("conv-2") / "binary.sh";
  const fs::path deeper = snapshots("conv-2") / "nested" / "deep.sh";
  write(secret, "export OPENROUTER_API_KEY='sk-or-v1-abc'\nORVEX_DESKTOP_PROVIDER_LEASE=odl_1\nPATH=/bin\n",
        fs::perms(0644));
  write(windows, "A=1\r\n", fs::perms(0600));
  write(clean, "PATH=/bin\n", fs::perms(0644));
  write(done, "OPENAI_API_KEY='<redacted-by-orvex-desktop>'\n", fs::perms(0600));
  write(binary, "\x80\x81 OPENAI_API_KEY=x\ndeclare -x OPENAI_API_KEY=\"sk\"\n", fs::perms(0666));
  write(deeper, "OPENAI_API_KEY=sk\n", fs::perms(0644));
  fs::create_directories(root / "homes" / "conv-3");  // no snapshots folder
  fs::create_symlink(secret, snapshots("conv-2") / "link.sh");

  EXPECT_EQ(redact_managed_shell_snapshots(root), 3u);

  EXPECT_EQ(test::slurp(secret),
            "export OPENROUTER_API_KEY='<redacted-by-orvex-desktop>'\n"
            "ORVEX_DESKTOP_PROVIDER_LEASE='<redacted-by-orvex-desktop>'\nPATH=/bin\n");
  EXPECT_EQ(test::slurp(windows), "A=1\n");
  EXPECT_EQ(test::slurp(binary), "\x80\x81 OPENAI_API_KEY=x\ndeclare -x OPENAI_API_KEY='<redacted-by-orvex-desktop>'\n");
  EXPECT_EQ(test::slurp(clean), "PATH=/bin\n");
  EXPECT_EQ(test::slurp(deeper), "OPENAI_API_KEY=sk\n") << "deeper folders are not entered";
  for (const fs::path& file : {secret, windows, clean, done, binary}) EXPECT_EQ(test::mode_of(file), 0600u) << file;
  EXPECT_EQ(test::mode_of(deeper), 0644u);
  EXPECT_EQ(test::names_in(snapshots("conv-1")), (std::vector<std::string>{"crlf.sh", "snap.sh"}))
      << "the atomic rewrite leaves no temporary file";

  EXPECT_EQ(redact_managed_shell_snapshots(root), 0u) << "a second start rewrites nothing";
}

// The agent writes the snapshots folder, so anything can stand there: what is not a regular file
// is left alone, and a snapshot of any size is scrubbed without being read whole. The pass goes
// on either way; a failing pass would end the application's start.
// A snapshot holding every optimizer recipe's credential, the hosted services' tokens and the
// other providers' keys, as the agent writes its environment: the scrub leaves no value of one.
TEST_F(SnapshotScrub, EveryCredentialTheApplicationKnowsIsRedacted) {
  const std::string names[] = {"OPENAI_API_KEY",     "GROQ_API_KEY",         "TINKER_API_KEY",
                               "OPTIMIZERS_BETA_SERVICE_TOKEN", "ORVEX_OPTIMIZERS_SFT_SERVICE_TOKEN",
                               "ANTHROPIC_API_KEY",  "AZURE_OPENAI_API_KEY", "OPENROUTER_API_KEY",
                               "ORVEX_API_KEY",      "ORVEX_OPTIMIZER_API_KEY"};
  std::string planted = "declare -x PATH=\"/usr/bin\"\n";
  for (const std::string& name : names) planted += "declare -x " + name + "=\"planted-" + name + "\"\n";
  const fs::path file = snapshots("c1") / "s.sh";
  write(file, planted, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(redact_managed_shell_snapshots(root), 1u);
  const std::string scrubbed = test::slurp(file);
  EXPECT_NE(scrubbed.find("declare -x PATH=\"/usr/bin\"\n"), std::string::npos);
  for (const std::string& name : names) {
    EXPECT_NE(scrubbed.find("declare -x " + name + "='<redacted-by-orvex-desktop>'\n"), std::string::npos) << name;
    EXPECT_EQ(scrubbed.find("planted-" + name), std::string::npos) << name;
  }
}

TEST_F(SnapshotScrub, WhatTheAgentPutsAmongTheSnapshotsNeverStopsThePass) {
  const fs::path folder = snapshots("conv-1");
  for (test::Planted kind : {test::Planted::fifo, test::Planted::link_to_dev_zero, test::Planted::folder}) {
    test::plant(folder / ("planted-" + std::to_string(static_cast<int>(kind))), kind, 0);
  }
  // Far past any real snapshot, with secrets on both sides of the 64 KiB pieces it is read in: a
  // name cut in two, a line end cut between its "\r" and "\n", and one after a long hole.
  const std::string m = "'<redacted-by-orvex-desktop>'";
  const std::string head = std::string(65520, '#') + "\n";
  const std::string cut_name = "export OPENAI_API_KEY=sk-1\r\n";
  const std::string lease = "ORVEX_DESKTOP_PROVIDER_LEASE=odl";
  const std::size_t return_at = 2 * 65536 - 1;
  const std::string filler = "X=" + std::string(return_at - head.size() - cut_name.size() - lease.size() - 3, 'y') + "\n";
  std::string before_hole = head + cut_name + filler + lease + "\r\n";
  ASSERT_EQ(before_hole.size(), return_at + 2);
  const std::size_t hole = (65u << 20) - before_hole.size();
  const std::string tail = "\nORVEX_API_KEY=tail\n";
  const fs::path large = folder / "large.sh";
  test::spit(large, before_hole);
  fs::resize_file(large, before_hole.size() + hole);
  { std::ofstream(large, std::ios::app | std::ios::binary) << tail; }

  const std::string report = test::run_in_child([&]() -> std::string {
    const std::size_t rewritten = redact_managed_shell_snapshots(root);
    return rewritten == 1 ? "" : "rewrote " + std::to_string(rewritten);
  });
  EXPECT_EQ(report, "");
  const std::string expected = head + "export OPENAI_API_KEY=" + m + "\n" + filler + lease.substr(0, lease.size() - 3) + m +
                               "\n" + std::string(hole, '\0') + "\nORVEX_API_KEY=" + m + "\n";
  EXPECT_TRUE(test::slurp(large) == expected) << "the large snapshot is scrubbed as a whole";
  EXPECT_EQ(test::mode_of(large), 0600u);
  EXPECT_EQ(fs::symlink_status(folder / "planted-0").type(), fs::file_type::fifo);
  EXPECT_EQ(fs::read_symlink(folder / "planted-1"), "/dev/zero");
}

TEST_F(SnapshotScrub, MissingFoldersAreNothingAndAHomesFolderThatIsAFileIsAnError) {
  EXPECT_EQ(redact_managed_shell_snapshots(dir.path() / "nowhere"), 0u);
  fs::create_directories(root / "homes");
  EXPECT_EQ(redact_managed_shell_snapshots(root), 0u);

  fs::remove(root / "homes");
  test::spit(root / "homes", "x");
  std::string chain = test::error_chain([&] { redact_managed_shell_snapshots(root); });
  EXPECT_TRUE(chain.starts_with("read " + (root / "homes").string() + ": ")) << chain;
  EXPECT_NE(chain.find("Not a directory"), std::string::npos) << chain;
}

// The agent writes its home: a home or a snapshots folder may be a link to anywhere (the user's
// dotfiles, say) or not a folder at all, and a snapshot may be a second name of a file elsewhere.
// Nothing is reached through a link or a second name, and what is not a folder, or not a file of
// the snapshots' own, is skipped with a line; the pass goes on to the real snapshots.
TEST_F(SnapshotScrub, LinksAndWhatIsNotAFolderBelowHomesAreSkippedWithALine) {
  const fs::path user = dir.path() / "user";
  write(user / ".bashrc", "export OPENAI_API_KEY=sk-user-own\n", fs::perms(0644));
  write(user / "tool.sh", "ORVEX_API_KEY=sk-tool\n", fs::perms(0755));
  write(dir.path() / "other-home" / "shell_snapshots" / "s.sh", "OPENAI_API_KEY=sk-other\n", fs::perms(0644));
  const fs::path homes = root / "homes";
  fs::create_directories(homes / "linked-snapshots");
  fs::create_symlink(user, homes / "linked-snapshots" / "shell_snapshots");
  fs::create_symlink(dir.path() / "other-home", homes / "linked-home");
  test::spit(homes / "file-snapshots" / "shell_snapshots", "OPENAI_API_KEY=sk-in-a-file\n");
  test::spit(homes / "stray", "a file where a conversation folder belongs");
  test::plant(homes / "fifo-snapshots" / "shell_snapshots", test::Planted::fifo, 0);
  const fs::path real = snapshots("real") / "s.sh";
  write(real, "OPENAI_API_KEY=sk-live\n", fs::perms(0644));
  // Second names of the user's scripts among real snapshots: one the scrub would only restrict,
  // one it would rewrite.
  write(user / "plain.sh", "echo plain\n", fs::perms(0755));
  fs::create_hard_link(user / "plain.sh", snapshots("real") / "x");
  fs::create_hard_link(user / "tool.sh", snapshots("real") / "y");

  ::testing::internal::CaptureStderr();
  const std::string report = test::run_in_child([&]() -> std::string {
    const std::size_t rewritten = redact_managed_shell_snapshots(root);
    return rewritten == 1 ? "" : "rewrote " + std::to_string(rewritten);
  });
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(report, "");

  EXPECT_EQ(test::slurp(real), "OPENAI_API_KEY='<redacted-by-orvex-desktop>'\n");
  EXPECT_EQ(test::slurp(user / ".bashrc"), "export OPENAI_API_KEY=sk-user-own\n");
  EXPECT_EQ(test::mode_of(user / ".bashrc"), 0644u);
  EXPECT_EQ(test::slurp(user / "tool.sh"), "ORVEX_API_KEY=sk-tool\n");
  EXPECT_EQ(test::mode_of(user / "tool.sh"), 0755u);
  EXPECT_EQ(test::slurp(user / "plain.sh"), "echo plain\n");
  EXPECT_EQ(test::mode_of(user / "plain.sh"), 0755u);
  EXPECT_TRUE(fs::equivalent(user / "tool.sh", snapshots("real") / "y")) << "the second name is left as it is";
  EXPECT_EQ(test::slurp(dir.path() / "other-home" / "shell_snapshots" / "s.sh"), "OPENAI_API_KEY=sk-other\n");
  EXPECT_EQ(test::mode_of(dir.path() / "other-home" / "shell_snapshots" / "s.sh"), 0644u);
  EXPECT_EQ(test::slurp(homes / "file-snapshots" / "shell_snapshots"), "OPENAI_API_KEY=sk-in-a-file\n");
  for (const std::string& line : {
           "skipped Codex shell snapshots " + (homes / "linked-snapshots" / "shell_snapshots").string() +
               ": not a folder (a symbolic link)",
           "skipped Codex agent home " + (homes / "linked-home").string() + ": not a folder (a symbolic link)",
           "skipped Codex shell snapshots " + (homes / "file-snapshots" / "shell_snapshots").string() +
               ": not a folder (a file)",
           "skipped Codex agent home " + (homes / "stray").string() + ": not a folder (a file)",
           "skipped Codex shell snapshots " + (homes / "fifo-snapshots" / "shell_snapshots").string() +
               ": not a folder (a FIFO)",
           "skipped Codex shell snapshot " + (snapshots("real") / "x").string() + ": has more than one name",
           "skipped Codex shell snapshot " + (snapshots("real") / "y").string() + ": has more than one name",
       }) {
    EXPECT_NE(lines.find(line + "\n"), std::string::npos) << line << " in\n" << lines;
  }
}

// A snapshot that holds a secret and cannot be rewritten (on a full disk; here past a file size
// limit of the child's) is removed, so that no secret stays, and the pass goes on; one with
// nothing to redact is left as it is, never rewritten.
TEST_F(SnapshotScrub, ASnapshotThatCannotBeRewrittenIsRemovedAndThePassGoesOn) {
  const fs::path keyed = snapshots("conv-1") / "keyed.sh";
  const fs::path plain = snapshots("conv-2") / "plain.sh";
  write(keyed, "PATH=/usr/bin:/bin\nexport OPENAI_API_KEY=sk-live-0123456789abcdef0123456789abcdef\n", fs::perms(0600));
  write(plain, "PATH=/usr/bin:/bin\nexport HOME=/home/someone/with/a/long/home/folder/name\n", fs::perms(0644));
  struct stat before {};
  ASSERT_EQ(::stat(plain.c_str(), &before), 0);
  const std::string report = test::run_in_child([&]() -> std::string {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit small{32, 32};
    if (::setrlimit(RLIMIT_FSIZE, &small) != 0) return "no file size limit";
    try {
      const std::size_t rewritten = redact_managed_shell_snapshots(root);
      return rewritten == 0 ? "" : "rewrote " + std::to_string(rewritten);
    } catch (const std::exception& e) {
      return std::string("the pass stopped: ") + e.what();
    }
  });
  EXPECT_EQ(report, "");
  EXPECT_FALSE(fs::exists(keyed));
  EXPECT_EQ(test::names_in(snapshots("conv-1")), std::vector<std::string>{}) << "the rewrite left something";
  struct stat after {};
  ASSERT_EQ(::stat(plain.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "a snapshot with nothing to redact was rewritten";
  EXPECT_EQ(test::slurp(plain), "PATH=/usr/bin:/bin\nexport HOME=/home/someone/with/a/long/home/folder/name\n");
  EXPECT_EQ(test::mode_of(plain), 0600u);
}

TEST_F(SnapshotScrub, AnUnreadableSnapshotStopsThePassNamingIt) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  const fs::path locked = snapshots("conv-1") / "locked.sh";
  write(locked, "OPENAI_API_KEY=sk\n", fs::perms::none);
  std::string chain = test::error_chain([&] { redact_managed_shell_snapshots(root); });
  EXPECT_TRUE(chain.starts_with("read " + locked.string() + ": ")) << chain;
  fs::permissions(locked, fs::perms(0600));
}

}  // namespace
}  // namespace orvex::credentials
