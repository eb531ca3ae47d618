// Where the stand-in log index server is built. The only source given the build's folder.
#include "fake_index.h"

namespace orvex::diagnostics::test {

std::filesystem::path fake_index_program() { return ORVEX_FAKE_VICTORIA_LOGS; }

}  // namespace orvex::diagnostics::test
