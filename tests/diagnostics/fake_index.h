// The stand-in log index server (orvex-fake-victoria-logs) as these tests use it: named through
// ORVEX_VICTORIALOGS_BIN, started by the code under test, and read back through the files it
// keeps in its data folder (its argument vector and the requests it received).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/files.h"

namespace orvex::diagnostics::test {

std::filesystem::path fake_index_program();

/// The argument vector of the fake's last start in `data_dir`.
inline nlohmann::json fake_index_argv(const std::filesystem::path& data_dir) {
  return nlohmann::json::parse(orvex::test::slurp(data_dir / "fake-argv.json"));
}

/// The requests the fake in `data_dir` received whose target begins with `prefix`, in order:
/// {"method", "target", "contentType", "body"}.
inline std::vector<nlohmann::json> fake_index_requests(const std::filesystem::path& data_dir,
                                                      std::string_view prefix) {
  std::vector<nlohmann::json> out;
  std::string text = orvex::test::slurp(data_dir / "requests.jsonl");
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    nlohmann::json request = nlohmann::json::parse(text.substr(pos, end - pos));
    if (request["target"].get<std::string>().starts_with(prefix)) out.push_back(std::move(request));
    pos = end + 1;
  }
  return out;
}

}  // namespace orvex::diagnostics::test
