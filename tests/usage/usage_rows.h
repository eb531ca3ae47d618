// The usage rows as the application registers them, over one Storage, called through the
// dispatcher as the page calls them.
#pragma once

#include <memory>

#include "storage/storage.h"
#include "support/command_harness.h"
#include "usage/commands.h"

namespace orvex::test {

struct UsageRows : CommandHarness {
  explicit UsageRows(const storage::Storage& storage) : CommandHarness(usage::register_commands) {
    shared().put(std::make_shared<storage::Storage>(storage));
  }
};

}  // namespace orvex::test
