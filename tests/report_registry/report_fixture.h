// A report registry on a temporary data root, with the visual seal lookups answered from the
// real visual tables and sealed visual bundles that the artifacts area writes.
#pragma once

#include <memory>
#include <string>

#include "artifacts/seal.h"
#include "artifacts/seal_rows.h"
#include "report_registry/registry.h"
#include "support/visual_fixture.h"

namespace orvex::test {

// Answers the registry's questions about visuals from the same database and content store that the
// fixture writes to, so a visual sealed through the fixture is at once visible to report sealing.
class StoredVisualSeals : public report_registry::VisualSeals {
 public:
  StoredVisualSeals(storage::Database database, storage::ContentStore store)
      : database_(std::move(database)), store_(std::move(store)) {}
  std::int64_t current_revision(std::string_view visual_id) const override {
    return database_.run([&](storage::Connection& conn) {
      auto revision = conn.query_optional<std::int64_t>("SELECT current_revision FROM visuals WHERE id = ?1", visual_id);
      // An unknown id is an error here and not a zero revision, so the caller cannot mistake it
      // for a real one.
      if (!revision) throw Error("visual not found: " + std::string(visual_id));
      return *revision;
    });
  }
  std::vector<visuals::VisualSeal> list_seals(std::string_view visual_id) const override {
    return database_.run(
        [&](storage::Connection& conn) { return artifacts::list_seals(conn, std::string(visual_id)); });
  }
  visuals::VisualSealBundle get_seal(std::string_view receipt_digest) const override {
    // Needs both halves: the database for the seal's row and the store for the bundle's bytes.
    return artifacts::load_seal_bundle(database_, store_, receipt_digest);
  }

 private:
  storage::Database database_;
  storage::ContentStore store_;
};

class ReportFixture {
 public:
  // The registry and its visual lookups take the same database and store. With different ones, a
  // figure in a report would not find the visual sealed by this fixture.
  ReportFixture()
      : registry_(visuals_.database(), visuals_.store(),
                  std::make_shared<StoredVisualSeals>(visuals_.database(), visuals_.store())) {}

  const report_registry::ReportRegistry& registry() const { return registry_; }
  VisualFixture& visuals() { return visuals_; }
  const storage::Database& database() const { return visuals_.database(); }

  /// A visual with `revisions` revisions whose revision `sealed` is sealed; the seal's receipt.
  std::string sealed_visual(const std::string& id, std::int64_t revisions, std::int64_t sealed) {
    visuals::VisualRecord record = visuals_.add_visual(id, revisions, sealed);
    // Returns the receipt digest, which a report's figure block carries as its source digest once
    // the report is sealed.
    return artifacts::seal_revision(visuals_.database(), visuals_.store(), record, VisualFixture::revisions_of(record),
                                    {}, sealed)
        .seal.receipt_digest;
  }

  // The query must yield exactly one integer, as SELECT COUNT(*) does.
  std::int64_t count(const std::string& sql) const {
    return database().run([&](storage::Connection& conn) { return conn.query_value<std::int64_t>(sql); });
  }

 private:
  // Must stay declared before registry_: members are built in this order, and the registry's
  // initializer already reads the database and store from here.
  VisualFixture visuals_;
  report_registry::ReportRegistry registry_;
};

}  // namespace orvex::test
