/*
 * Appends fixed subpaths to ORVEX_SOURCE_TREE, which the build must define as a string literal for
 * the concatenation to compile.
 */
#include "support/source_paths.h"

namespace orvex::test {

std::string fake_uv_program() { return ORVEX_SOURCE_TREE "/tests/optimizers/fake_uv/uv"; }
std::string fake_optimizer_runtime() { return ORVEX_SOURCE_TREE "/tests/optimizers/fake_runtime"; }
std::string fake_craftax() { return ORVEX_SOURCE_TREE "/tests/optimizers/fake_craftax"; }
std::string visuals_root() { return ORVEX_SOURCE_TREE "/visuals"; }

}  // namespace orvex::test
