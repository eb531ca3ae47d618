// A real optimizer service over a fresh data root, for the tests of the operations built on it:
// its database, journal and broadcast channel, and a helper that stores a run record as given.
#pragma once

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "optimizers/models.h"
#include "optimizers/service.h"
#include "storage/storage.h"
#include "support/roots.h"

namespace orvex::optimizers::test_support {

class ServiceFixture : public ::testing::Test {
 protected:
  ServiceFixture()
      : storage_(storage::Storage::open(roots_.root())),
        channel_(storage::EventBroadcast::create(256)),
        service_(storage_.database, storage::EventJournal(storage_.database), nullptr, channel_.first, nullptr) {}

  OptimizerRunRecord store_run(const std::string& id, const std::string& algorithm, std::uint64_t cursor = 0,
                               const std::string& status = "running") {
    OptimizerRunRecord run;
    run.schema_version = "optimizer_run.v1";
    run.id = id;
    run.algorithm_id = algorithm;
    run.status = status;
    run.source = "local";
    run.created_at = "2026-08-09T14:00:00+00:00";
    run.cursor_seq = cursor;
    run.capabilities = OptimizerCapabilities::for_algorithm(algorithm);
    run.summary = nlohmann::json::object();
    return service_.persist_run(run);
  }

  std::int64_t count(const std::string& query, const std::string& arg) {
    return storage_.database.run([&](storage::Connection& c) { return *c.query_optional<std::int64_t>(query, arg); });
  }

  test::TempRoots roots_;
  storage::Storage storage_;
  std::pair<storage::EventBroadcast::Sender, storage::EventBroadcast::Receiver> channel_;
  OptimizerService service_;
};

}  // namespace orvex::optimizers::test_support
