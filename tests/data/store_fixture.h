// A data store over a fresh, migrated data root in a temporary folder, with a helper for
// writing rows directly.
#pragma once

#include <gtest/gtest.h>

#include "data/data_store.h"
#include "storage/storage.h"
#include "support/temp_dir.h"

namespace orvex::data::testing {

class StoreTest : public ::testing::Test {
 protected:
  StoreTest()
      : storage_(storage::Storage::open(tmp_.path() / "data")),
        store_(storage_.content_store_root, storage_.database) {}

  template <class... A>
  void exec(std::string_view sql, const A&... args) {
    storage_.database.with_conn([&](storage::Connection& conn) { conn.execute(sql, args...); });
  }
  template <class T, class... A>
  T query(std::string_view sql, const A&... args) {
    return storage_.database.with_conn([&](storage::Connection& conn) { return conn.query_value<T>(sql, args...); });
  }

  test::TempDir tmp_;
  storage::Storage storage_;
  DataStore store_;
};

}  // namespace orvex::data::testing
