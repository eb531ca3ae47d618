/*
 * Turns a kind of diagram into its fixed set of sources and supplies the random words they are
 * built from. For each shape and run, sweep_sources takes a seed from sweep_seed, starts a new
 * SourceRandom and hands it to the kind's generator, so no source depends on another. The word
 * list and the order of draws are part of the result: changing either changes the sources.
 */
#include "user_sources.h"

namespace orvex::diagram::test::sweep {
namespace {

const std::vector<std::string>& words() {
  // word() counts the last eight entries as the accented and East Asian ones, so a new plain word
  // must go before them.
  static const std::vector<std::string> kWords = {
      "account", "order",   "payment", "invoice", "report",  "queue",    "worker",   "cache",
      "session", "token",   "review",  "release", "build",   "deploy",   "search",   "index",
      "profile", "billing", "shipment", "cart",   "catalog", "customer", "supplier", "ledger",
      "sensor",  "gateway", "backup",  "export",  "import",  "schedule", "timer",    "retry",
      "request", "reply",   "message", "channel", "stream",  "batch",    "model",    "dataset",
      "trace",   "metric",  "alert",   "policy",  "draft",   "approval", "sign-in",  "checkout",
      "the",     "of",      "and",     "with",    "for",     "new",      "old",      "every",
      "café",    "größe",   "naïve",   "日本",    "データ",  "über",     "façade",   "coöp",
  };
  return kWords;
}

// Only a to z is changed, so a word that starts with a multibyte character, such as über, keeps
// its bytes.
std::string capitalised(std::string w) {
  if (!w.empty() && w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 'a' + 'A');
  return w;
}

}  // namespace

std::string SourceRandom::word() {
  // The accented and East Asian words (the last eight) one time in ten.
  const std::vector<std::string>& all = words();
  if (chance(0.1)) return all[all.size() - 8 + static_cast<std::size_t>(below(8))];
  return all[static_cast<std::size_t>(below(static_cast<int>(all.size()) - 8))];
}

std::string SourceRandom::name() {
  std::string out = capitalised(word());
  if (chance(0.4)) out += " " + word();
  return out;
}

std::vector<KindSweep> every_kind_swept() {
  std::vector<KindSweep> all = graph_sweeps();
  for (auto* more : {&structural_sweeps, &chart_sweeps}) {
    for (KindSweep& k : (*more)()) all.push_back(std::move(k));
  }
  return all;
}

const std::vector<SourceShape>& sweep_shapes() {
  static const std::vector<SourceShape> kShapes = {{Scale::Few, false},  {Scale::Few, true},  {Scale::Some, false},
                                                   {Scale::Some, true},  {Scale::Many, false}, {Scale::Many, true}};
  return kShapes;
}

std::uint32_t sweep_seed(const std::string& kind, std::size_t shape, int run) {
  // Unsigned arithmetic wraps, and the cast keeps bytes above 127 the same whether char is signed
  // or not. Shape 2, run 1 mixes in 2 * 7919 + 104729 = 120567.
  std::uint32_t h = 2166136261u;
  for (const char c : kind) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h ^ static_cast<std::uint32_t>(shape * 7919 + static_cast<std::size_t>(run) * 104729);
}

std::vector<std::string> sweep_sources(const KindSweep& kind) {
  std::vector<std::string> out;
  for (std::size_t s = 0; s < sweep_shapes().size(); ++s) {
    for (int run = 0; run < kRunsPerShape; ++run) {
      SourceRandom random(sweep_seed(kind.kind, s, run));
      out.push_back(kind.source(random, sweep_shapes()[s]));
    }
  }
  return out;
}

std::vector<std::string> source_lines_of(const std::string& source) {
  std::vector<std::string> out;
  std::size_t at = 0;
  // With <= a source that ends in a newline yields a last empty line, and an empty source yields
  // one.
  while (at <= source.size()) {
    std::size_t end = source.find('\n', at);
    if (end == std::string::npos) end = source.size();
    std::string line = source.substr(at, end - at);
    const std::size_t first = line.find_first_not_of(" \t\r");
    line = first == std::string::npos ? std::string() : line.substr(first, line.find_last_not_of(" \t\r") + 1 - first);
    out.push_back(std::move(line));
    at = end + 1;
  }
  return out;
}

std::string SourceRandom::phrase(int low, int high) {
  const int n = between(low, high);
  std::string out;
  for (int i = 0; i < n; ++i) out += (i == 0 ? capitalised(word()) : " " + word());
  return out;
}

}  // namespace orvex::diagram::test::sweep
