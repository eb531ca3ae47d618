// What a child printed, made safe: the redaction of whole texts and of texts that arrive in
// pieces (every cut gives what the whole gives), and the redacted log files, which take only a
// regular file of their own at their path and keep their newest part when they grow too large.
#include "optimizers/runs/child_output.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config/secret_store.h"
#include "support/files.h"
#include "support/outside_files.h"
#include "support/roots.h"
#include "support/temp_dir.h"

namespace orvex::optimizers {
namespace {

namespace fs = std::filesystem;

struct RedactionCase {
  std::vector<std::string> keys;
  std::string text;
  std::string redacted;
};

const std::vector<RedactionCase>& redaction_cases() {
  static const std::vector<RedactionCase> cases = {
      {{"sk-live-123456"}, "a sk-live-123456 b sk-live-123456", "a [redacted] b [redacted]"},
      {{"sk-live-123456"}, "sk-live-123456", "[redacted]"},
      {{"sk-live-123456"}, "sk-live-12345 sk-live-1234567", "sk-live-12345 [redacted]7"},
      // Occurrences that touch get a marker each; ones that share bytes hide under one.
      {{"KEYKEYKE"}, "KEYKEYKEKEYKEYKE", "[redacted][redacted]"},
      {{"abababab"}, "xababababab!", "x[redacted]!"},
      // A key inside another, and keys that are prefixes of one another.
      {{"secret-long-value", "long-val"}, "secret-long-value long-val", "[redacted] [redacted]"},
      {{"token-1234", "token-12345678"}, "token-12345678 token-1234 token-123", "[redacted] [redacted] token-123"},
      // Keys that overlap in the text: no byte of either is left, whichever is longer.
      {{"aaaa1111", "1111bbbbbbbb"}, "<aaaa1111bbbbbbbb>", "<[redacted]>"},
      {{"xxxxxxxxabcd", "abcdyyyy"}, "xxxxxxxxabcdyyyy", "[redacted]"},
      {{"sk-live-123456", "x-sk-live-123456-y"}, "x-sk-live-123456-y x-sk-live-123456", "[redacted] x-[redacted]"},
      {{"aaaa1111", "1111bbbb", "bbbbcccc"}, "aaaa1111bbbbcccc aaaa1111 bbbbcccc", "[redacted] [redacted] [redacted]"},
      // A key as JSON writes it inside a string.
      {{"pass\"word-1234"}, R"({"k":"pass\"word-1234","raw":pass"word-1234})", R"({"k":"[redacted]","raw":[redacted]})"},
      // A key that holds a line feed.
      {{"first\nsecond"}, "a first\nsecond b first\nthird", "a [redacted] b first\nthird"},
      {{}, "nothing to take out", "nothing to take out"},
      {{"sk-live-123456"}, "", ""},
  };
  return cases;
}

std::string streamed(const ChildRedaction& redaction, const std::vector<std::string_view>& pieces) {
  TextRedactor::Stream stream = redaction.stream();
  std::string out;
  for (std::string_view piece : pieces) stream.feed(piece, out);
  stream.finish(out);
  return out;
}

TEST(ChildRedaction, TakesEveryKeyOutOfAWholeTextAndOfEveryCutOfIt) {
  for (const RedactionCase& c : redaction_cases()) {
    const ChildRedaction redaction(c.keys);
    EXPECT_EQ(redaction.text(c.text), c.redacted) << c.text;
    const std::string_view text = c.text;
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      for (std::size_t second = cut; second <= text.size(); ++second) {
        EXPECT_EQ(streamed(redaction, {text.substr(0, cut), text.substr(cut, second - cut), text.substr(second)}),
                  c.redacted)
            << c.text << " cut at " << cut << " and " << second;
      }
    }
  }
}

// Each occurrence of each key found one by one, overlapping ones merged: slow and plain, to check
// the one-pass redaction on texts with many keys.
std::string redacted_one_by_one(const std::string& text, const std::vector<std::string>& keys) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (const std::string& key : keys) {
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
      spans.emplace_back(at, at + key.size());
    }
  }
  std::sort(spans.begin(), spans.end());
  std::string out;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const std::size_t start = spans[i].first;
    std::size_t end = spans[i].second;
    while (i + 1 < spans.size() && spans[i + 1].first < end) end = std::max(end, spans[++i].second);
    out.append(text, copied, start - copied);
    out += "[redacted]";
    copied = end;
  }
  return out + text.substr(copied);
}

TEST(ChildRedaction, ALongTextWithKeysEverywhereComesOutAsKeyByKey) {
  const std::vector<std::string> keys = {"sk-live-123456", "live-123456-tail", "456-tail-x", "zzzzzzzz", "sk-live-1",
                                         "x-sk-live-123456-y"};
  const std::vector<std::string> fragments = {"sk-live-123456", "live-123456-tail", "456-tail-x", "zzzzzzzzzzz",
                                              "sk-live-12",     "sk-live-1",        " ",          "\n",
                                              "plain words",    "sk-",              "-tail",      "zz",
                                              // A key that ends inside a longer one, again and again.
                                              "x-sk-live-123456", "x-sk-live-123456", "x-sk-live-123456",
                                              "-y",             "-y",               "x-"};
  std::mt19937 random(106);
  std::string text;
  while (text.size() < (256u << 10)) text += fragments[random() % fragments.size()];
  const std::string expected = redacted_one_by_one(text, keys);
  const ChildRedaction redaction(keys);
  EXPECT_TRUE(redaction.text(text) == expected);
  std::vector<std::string_view> pieces;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t size = 1 + random() % 5000;
    pieces.push_back(std::string_view(text).substr(at, size));
    at += size;
  }
  EXPECT_TRUE(streamed(redaction, pieces) == expected);
}

TEST(ChildRedaction, AStreamHoldsBackOnlyWhatMayBeginAKey) {
  const ChildRedaction redaction({"sk-live-123456"});
  TextRedactor::Stream stream = redaction.stream();
  std::string out;
  stream.feed("one sk-live-123456 two sk-li", out);
  EXPECT_EQ(out, "one [redacted] two ");
  stream.feed("ve-12\n", out);
  EXPECT_EQ(out, "one [redacted] two sk-live-12\n") << "a line ends whole";
  stream.feed("sk-live-1234", out);
  stream.feed("56", out);
  EXPECT_EQ(out, "one [redacted] two sk-live-12\n[redacted]");
  stream.finish(out);
  EXPECT_EQ(out, "one [redacted] two sk-live-12\n[redacted]");
}

TEST(ChildRedaction, JsonValuesAndObjectKeys) {
  const ChildRedaction redaction({"sk-live-123456"});
  nlohmann::json value = {{"sk-live-123456", {"a sk-live-123456", 1, nullptr}}, {"plain", "text"}};
  redaction.json(value);
  EXPECT_EQ(value, nlohmann::json({{"[redacted]", {"a [redacted]", 1, nullptr}}, {"plain", "text"}}));
}

class RedactedLogTest : public ::testing::Test {
 protected:
  // Writes each piece into the log's pipe, as a child would, and waits for the log to finish.
  static void write_through(RedactedLog& log, const std::vector<std::string>& pieces) {
    for (const std::string& piece : pieces) {
      ASSERT_EQ(::write(log.child_end(), piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
    }
    log.finish();
  }

  test::TempRoots roots;  // no keys of the machine's own
  test::TempDir dir;
};

TEST_F(RedactedLogTest, KeysCutBetweenWritesReachTheFileRedacted) {
  const fs::path path = dir.path() / "child.log";
  test::spit(path, "earlier\n");
  fs::permissions(path, fs::perms(0644), fs::perm_options::replace);
  RedactedLog log(path, RedactedLog::Mode::append, {"child-own-key-1"});
  write_through(log, {"a child-own-", "key-1 b\nc child-own-key", "-1"});
  EXPECT_EQ(test::slurp(path), "earlier\na [redacted] b\nc [redacted]");
  EXPECT_EQ(test::mode_of(path), 0644u) << "an existing log keeps its mode";

  const fs::path fresh = dir.path() / "fresh.log";
  RedactedLog truncated(fresh, RedactedLog::Mode::truncate);
  write_through(truncated, {"x\n"});
  EXPECT_EQ(test::slurp(fresh), "x\n");
  EXPECT_EQ(test::mode_of(fresh), 0600u);
}

// A child may write the folder of its log: what it puts at the log's path is refused at once,
// never waited on, never written through.
TEST_F(RedactedLogTest, WhatIsNotARegularFileOfItsOwnIsRefusedAtOnce) {
  const fs::path outside = dir.path() / "user-file";
  test::spit(outside, "the user's own\n");
  struct Case {
    std::string name;
    std::string reason;
  };
  std::vector<Case> cases;
  for (test::Planted kind : {test::Planted::fifo, test::Planted::link_to_dev_zero, test::Planted::folder}) {
    const std::string name = "planted-" + std::to_string(static_cast<int>(kind)) + ".log";
    test::plant(dir.path() / name, kind, 0);
    cases.push_back({name, kind == test::Planted::link_to_dev_zero ? "is a symbolic link"
                                                                   : test::planted_refusal(kind, 0)});
  }
  fs::create_symlink(outside, dir.path() / "link.log");
  cases.push_back({"link.log", "is a symbolic link"});
  fs::create_hard_link(outside, dir.path() / "second-name.log");
  cases.push_back({"second-name.log", "has more than one name"});

  for (const Case& c : cases) {
    const fs::path path = dir.path() / c.name;
    for (RedactedLog::Mode mode : {RedactedLog::Mode::truncate, RedactedLog::Mode::append}) {
      const std::string outcome = test::run_in_child(
          [&]() -> std::string {
            try {
              RedactedLog log(path, mode);
              return "opened";
            } catch (const Error& failure) {
              return failure.message();
            }
          },
          std::chrono::seconds(30));
      EXPECT_EQ(outcome, "failed to open " + path.string() + " for writing: " + c.reason) << c.name;
    }
  }
  // A FIFO that has a reader is refused as well, not written into.
  const fs::path fifo = dir.path() / "planted-0.log";
  const std::string with_reader = test::run_in_child([&]() -> std::string {
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (reader < 0) return "no reader";
    try {
      RedactedLog log(fifo, RedactedLog::Mode::append);
      return "opened";
    } catch (const Error& failure) {
      return failure.message();
    }
  });
  EXPECT_EQ(with_reader, "failed to open " + fifo.string() + " for writing: not a regular file (a FIFO)");
  EXPECT_EQ(test::slurp(outside), "the user's own\n");
}

// The count in the first line and what the file still holds add up to all that was written.
std::uint64_t accounted(const std::string& contents) {
  const std::size_t end = contents.find('\n');
  const std::string first = contents.substr(0, end);
  const std::string prefix = "[earlier output dropped: ";
  EXPECT_TRUE(first.starts_with(prefix) && first.ends_with(" bytes; this log keeps its newest part]")) << first;
  return std::stoull(first.substr(prefix.size())) + (contents.size() - end - 1);
}

TEST_F(RedactedLogTest, ALogPastItsBoundKeepsItsNewestLinesAndSaysSo) {
  const fs::path path = dir.path() / "chatty.log";
  const std::string earlier = std::string(3000, 'e') + "\n";
  test::spit(path, earlier);
  std::vector<std::string> lines;
  std::uint64_t written = earlier.size();
  for (int i = 0; i < 2000; ++i) {
    lines.push_back("line " + std::to_string(i) + " key sk-live-123456\n");
    written += lines.back().size() - std::string("sk-live-123456").size() + std::string("[redacted]").size();
  }
  {
    RedactedLog log(path, RedactedLog::Mode::append, {"sk-live-123456"}, 4096);
    write_through(log, lines);
  }
  std::string contents = test::slurp(path);
  EXPECT_LE(contents.size(), 4096u);
  EXPECT_EQ(accounted(contents), written);
  const std::string kept = contents.substr(contents.find('\n') + 1);
  EXPECT_TRUE(kept.starts_with("line ")) << "the newest part starts at a line";
  EXPECT_TRUE(kept.ends_with("line 1999 key [redacted]\n"));

  // Appended to again by a later start, the count goes on from what the file says.
  {
    RedactedLog log(path, RedactedLog::Mode::append, {}, 4096);
    write_through(log, {std::string(5000, 'z')});
  }
  written += 5000;
  contents = test::slurp(path);
  EXPECT_LE(contents.size(), 4096u);
  EXPECT_EQ(accounted(contents), written);
  EXPECT_TRUE(contents.ends_with(std::string(2048, 'z')));
}


// The keys of runs that start and end together, kept in the secret file beside the sign-in
// secret: two threads remembering and forgetting the keys of 200 runs, each through a store of its
// own, while a third saves a new sign-in secret again and again, leave no run's keys behind and
// the last sign-in secret in place.
TEST(RunKeys, RunsStartingAndEndingTogetherLoseNoChangeOfTheSecretFile) {
  test::TempRoots roots;
  constexpr int kRuns = 200;
  constexpr int kSignIns = 300;
  auto runs = [](int first) {
    for (int n = first; n < kRuns; n += 2) {
      const std::string id = "opt_eval_keys_" + std::to_string(n);
      remember_run_keys(id, {"sk-run-started-with-" + std::to_string(n)});
      forget_run_keys(id);
    }
  };
  std::thread even(runs, 0), odd(runs, 1);
  std::thread sign_in([] {
    for (int n = 1; n <= kSignIns; ++n) {
      config::system_secret_store()->save("Orvex sign-in", "account", "token-" + std::to_string(n));
    }
  });
  even.join();
  odd.join();
  sign_in.join();
  const nlohmann::json file = nlohmann::json::parse(test::slurp(config::default_secret_file()));
  EXPECT_FALSE(file.contains("Orvex optimizer run keys")) << file.dump();
  EXPECT_EQ(config::system_secret_store()->load("Orvex sign-in", "account"), "token-" + std::to_string(kSignIns));
}

}  // namespace
}  // namespace orvex::optimizers
