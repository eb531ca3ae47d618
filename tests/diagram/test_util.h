// Helpers shared by the diagram tests.
#pragma once

#include <functional>
#include <optional>
#include <string>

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

}  // namespace orvex::diagram::test
