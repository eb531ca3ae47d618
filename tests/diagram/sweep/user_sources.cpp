#include "user_sources.h"

namespace orvex::diagram::test::sweep {
namespace {

const std::vector<std::string>& words() {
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

std::string SourceRandom::phrase(int low, int high) {
  const int n = between(low, high);
  std::string out;
  for (int i = 0; i < n; ++i) out += (i == 0 ? capitalised(word()) : " " + word());
  return out;
}

}  // namespace orvex::diagram::test::sweep
