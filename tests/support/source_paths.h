// Where the fakes and fixtures that tests run from this checkout lie. Only source_paths.cpp is
// compiled with the checkout's paths, so no other test object depends on the clone's folder and a
// new clone's build reuses the cached ones. Constant values; any thread.
#pragma once

#include <string>

namespace orvex::test {

/// tests/optimizers/fake_uv/uv: our stand-in for uv.
std::string fake_uv_program();

/// tests/optimizers/fake_runtime: the stand-in optimizer runtime package and its wheel builder.
std::string fake_optimizer_runtime();

/// tests/optimizers/fake_craftax: the fake Craftax bridge script and gold service.
std::string fake_craftax();

/// visuals/: the templates this checkout ships.
std::string visuals_root();

}  // namespace orvex::test
