// Helpers shared by the diagram tests.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "diagram/mermaid_error.h"

namespace orvex::diagram::test {

/// The MermaidError that `body` throws, or nothing when it returns normally.
inline std::optional<MermaidError> mermaid_error_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const Error& e) {
    if (const MermaidError* m = e.find<MermaidError>()) {
      EXPECT_EQ(e.message(), m->display());
      return *m;
    }
    ADD_FAILURE() << "error without MermaidError: " << e.chain();
  }
  return std::nullopt;
}

/// The faults a check found, one to a line indented under the assertion (the first `most`, then
/// how many there are in all): empty when there are none.
inline std::string joined(const std::vector<std::string>& lines, std::size_t most = 8) {
  std::string out;
  for (std::size_t i = 0; i < lines.size() && i < most; ++i) out += "\n  " + lines[i];
  if (lines.size() > most) out += "\n  ... " + std::to_string(lines.size()) + " in all";
  return out;
}

}  // namespace orvex::diagram::test
