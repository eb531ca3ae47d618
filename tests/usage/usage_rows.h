// The usage rows as the application registers them, over one Storage, called through the
// dispatcher as the page calls them.
#pragma once

#include <memory>

#include "contract/harness.h"
#include "storage/storage.h"
#include "usage/commands.h"

namespace orvex::test {

inline contract::CommandRegistry usage_registry() {
  contract::CommandRegistry registry;
  usage::register_commands(registry);
  return registry;
}

struct UsageRows : contract::test::RowCaller {
  explicit UsageRows(const storage::Storage& storage) : RowCaller(usage_registry()) {
    shared->put(std::make_shared<storage::Storage>(storage));
  }
};

}  // namespace orvex::test
