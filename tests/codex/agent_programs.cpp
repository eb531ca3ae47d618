// Where the agent programs the tests start lie: the fake built beside the tests and the pinned
// real agent in the checkout. The only source given these folders.
#include <filesystem>

#include "fake_agent.h"
#include "real_agent.h"

namespace orvex::codex::test {

std::filesystem::path fake_codex_program() { return ORVEX_FAKE_CODEX; }

std::filesystem::path pinned_codex_program() { return ORVEX_REAL_CODEX; }

}  // namespace orvex::codex::test
