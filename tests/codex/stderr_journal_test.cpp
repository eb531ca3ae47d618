// The agent's standard error on its own: what waits for a slow journal stays within its bound
// while a span's last lines are still kept, and the redaction of a line takes secrets out and
// leaves the rest of what an agent says as it was.
#include "codex/stderr_journal.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "support/eventually.h"

namespace orvex::codex {
namespace {

// The journal is held on its first batch while 200 lines of 1,000 bytes come, in one span: the
// lines cut, what waits never more than the bound, the span's last lines kept at the stream's
// end, and every line either stored or counted in its place.
TEST(StderrJournalTest, ASlowJournalKeepsTheBoundAndTheLastLines) {
  const StderrLimits limits{.lines_per_span = 40, .last_lines = 4, .span = std::chrono::hours(1), .queued_bytes = 10000,
                            .line_bytes = 500};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mutex;
  std::vector<std::vector<StderrEntry>> batches;
  StderrJournal journal(limits, [&](std::vector<StderrEntry>& batch) {
    {
      std::lock_guard lock(mutex);
      batches.push_back(batch);
    }
    released.wait();
  });
  auto line = [](int n) {
    std::string text = "line " + std::to_string(n);
    while (text.size() < 1000) text += " a word";
    return text;
  };
  journal.take(line(1));
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(mutex);
    return !batches.empty();
  }));
  for (int n = 2; n <= 200; ++n) journal.take(line(n));
  release.set_value();
  journal.end();

  std::size_t counted = 0;
  std::vector<int> kept;
  for (std::size_t b = 0; b < batches.size(); ++b) {
    std::size_t bytes = 0;
    for (const StderrEntry& entry : batches[b]) {
      if (entry.dropped > 0) {
        counted += entry.dropped;
        continue;
      }
      EXPECT_LE(entry.line.size(), limits.line_bytes);
      EXPECT_NE(entry.line.find("more bytes not kept)"), std::string::npos) << entry.line.substr(0, 40);
      bytes += entry.line.size();
      kept.push_back(std::stoi(entry.line.substr(5)));
    }
    // What came while the journal was held waited together.
    EXPECT_LE(bytes, limits.queued_bytes) << "batch " << b;
  }
  EXPECT_EQ(kept.size() + counted, 200u);
  ASSERT_GE(kept.size(), limits.last_lines);
  EXPECT_EQ(std::vector<int>(kept.end() - 4, kept.end()), (std::vector<int>{197, 198, 199, 200}));
  EXPECT_TRUE(std::is_sorted(kept.begin(), kept.end()));
  EXPECT_EQ(journal.latest().size(), StderrJournal::kLatestLines);
  EXPECT_TRUE(journal.latest().back().starts_with("line 200 "));
}

TEST(StderrRedactionTest, TakesSecretsOutAndLeavesTheRest) {
  const StderrRedaction redaction({"k9-session-own-key-0042", "short"});
  struct Case {
    const char* line;
    const char* stored;
  };
  const Case cases[] = {
      {"sent k9-session-own-key-0042 twice: k9-session-own-key-0042", "sent <redacted> twice: <redacted>"},
      {"api_key = \"abc def\", region = \"eu\"", "api_key = \"<redacted>\", region = \"eu\""},
      {"{\"client_secret\":\"s3cr3t-value\",\"id\":7}", "{\"client_secret\":\"<redacted>\",\"id\":7}"},
      {"--api-key=plain-value-1 --model m", "--api-key=<redacted> --model m"},
      {"GROQ_API_KEY: gsk_live_value;", "GROQ_API_KEY: <redacted>;"},
      {"callback?code=xyz&state=1", "callback?code=<redacted>&state=1"},
      {"key sk-abcdefghijklmnopq refused", "key <redacted> refused"},
      // What only looks like a credential stays.
      {"max_tokens: 4096, input_tokens=12", "max_tokens: 4096, input_tokens=12"},
      {"GET https://api.example.com:443/v1/models short", "GET https://api.example.com:443/v1/models short"},
      {"keyboard: us; token count: 5", "keyboard: us; token count: 5"},
      {"api_key =", "api_key ="},
  };
  for (const Case& c : cases) EXPECT_EQ(redaction.line(c.line), c.stored) << c.line;
}

}  // namespace
}  // namespace orvex::codex
