// Where the stand-in for the daemon is built. The only source given the build's folder.
#include "devure/fixture.h"

namespace orvex::devure::test {

std::string fake_devure_program() { return ORVEX_FAKE_DEVURE; }

}  // namespace orvex::devure::test
