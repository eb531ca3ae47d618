// A visual registry over a temporary data root and a temporary template root holding the
// templates the tests create visuals from: the three diagram templates, the trace inspector and
// a plain page template ("note.card.v1"). Mermaid diagrams are drawn by the test program itself
// (render_child_main.cpp), or by a fake child a test names. Helpers read back what the registry
// left in the journal and the tables.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "storage/journal.h"
#include "storage/storage.h"
#include "support/fake_program.h"
#include "support/roots.h"
#include "support/scene_fixtures.h"
#include "support/temp_dir.h"
#include "visual_registry/visual_registry.h"
#include "visuals/mermaid_render.h"

namespace orvex::test {

class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest() {
    for (const char* id : {"diagram.mermaid.v1", "diagram.systems.v1", "diagram.systems.dynamic.v1",
                           "trace.rollout_inspector.v1", "note.card.v1"}) {
      const std::filesystem::path folder = templates_.path() / "families" / id;
      std::filesystem::create_directories(folder);
      std::ofstream(folder / "template.json") << R"({"schemaVersion":"orvex.visual-template.v1","id":")" << id
                                              << R"(","title":"Template )" << id << R"(","version":"1.0.0"})";
    }
    env_.set("ORVEX_VISUALS_ROOT", templates_.path().string());
    env_.unset(visuals::mermaid::kInProcessVariable);
  }

  const storage::Database& db() const { return storage_.database; }
  storage::ContentStore store() const { return storage_.content_store(); }

  /// A registry whose Mermaid child is a fake program running `script` (sh), bounded by `limits`;
  /// the output file is its fifth argument.
  std::unique_ptr<visual_registry::VisualRegistry> registry_with_child(
      const std::string& script, WorkLimit limits = visuals::mermaid::kChildLimits) {
    const std::string name = "child-" + std::to_string(++children_);
    return std::make_unique<visual_registry::VisualRegistry>(db(), store(),
                                                              write_fake_program(bin_.path(), name, script), limits);
  }

  /// Every journaled event, oldest first.
  std::vector<storage::AppEvent> events() const { return storage::EventJournal(db()).events_after(0, 100000); }
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const storage::AppEvent& e : events()) out.push_back(e.kind);
    return out;
  }
  /// The last journaled event of `kind`; fails the test when there is none.
  storage::AppEvent last_event(const std::string& kind) const {
    std::vector<storage::AppEvent> all = events();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (it->kind == kind) return *it;
    }
    ADD_FAILURE() << "no event " << kind;
    return {};
  }

  std::int64_t count(const std::string& table) const {
    return db().with_conn([&](storage::Connection& c) { return c.query_value<std::int64_t>("SELECT COUNT(*) FROM " + table); });
  }

  visuals::VisualCreateRequest mermaid_request(const std::string& source = "flowchart LR\n  A --> B\n") const {
    visuals::VisualCreateRequest request;
    request.template_id = "diagram.mermaid.v1";
    request.content = source;
    return request;
  }
  visuals::VisualCreateRequest scene_request(const nlohmann::json& scene, bool dynamic = false) const {
    visuals::VisualCreateRequest request;
    request.template_id = dynamic ? "diagram.systems.dynamic.v1" : "diagram.systems.v1";
    request.content = json::dump_compact(scene);
    return request;
  }
  visuals::VisualCreateRequest note_request() const {
    visuals::VisualCreateRequest request;
    request.template_id = "note.card.v1";
    return request;
  }

  TempDir data_;
  TempDir templates_;
  TempDir bin_;
  int children_ = 0;
  ScopedEnv env_;
  storage::Storage storage_ = storage::Storage::open(data_.path());
  visual_registry::VisualRegistry registry_{storage_.database, storage_.content_store()};
};

}  // namespace orvex::test
