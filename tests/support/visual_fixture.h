// A temporary data root with visuals in its tables, for the tests that store renditions, seals
// and uploads (their rows refer to visuals and revisions).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "storage/storage.h"
#include "support/temp_dir.h"
#include "visuals/visual_record.h"

namespace orvex::test {

class VisualFixture {
 public:
  VisualFixture() : storage_(storage::Storage::open(dir_.path())) {}

  const storage::Database& database() const { return storage_.database; }
  storage::ContentStore store() const { return storage_.content_store(); }
  const std::filesystem::path& root() const { return dir_.path(); }

  /// Stores a visual with revisions 1..`revisions` and returns its record, whose metadata
  /// passes the quality gate for `gate_revision`.
  visuals::VisualRecord add_visual(const std::string& id, std::int64_t revisions, std::int64_t gate_revision) {
    visuals::VisualRecord record;
    record.id = id;
    record.title = "Visual " + id;
    record.template_id = "diagram.mermaid.v1";
    record.renderer_kind = visuals::RendererKind::Mermaid;
    record.current_revision = revisions;
    record.bindings = {{"schemaVersion", "orvex.visual-bindings.v1"}, {"slots", nlohmann::json::array()}};
    record.metadata = {{"qualityGate", {{"ready", true}, {"revision", gate_revision}}}};
    record.created_at = record.updated_at = "2026-01-01T00:00:00+00:00";
    storage_.database.run([&](storage::Connection& conn) {
      conn.execute(
          "INSERT INTO visuals (id, current_revision, title, template_id, status, renderer_kind, created_at, "
          "updated_at) VALUES (?1, ?2, ?3, ?4, 'draft', 'mermaid', ?5, ?5)",
          id, revisions, record.title, record.template_id, record.created_at);
      for (std::int64_t r = 1; r <= revisions; ++r) {
        conn.execute(
            "INSERT INTO visual_revisions (visual_id, revision, template_id, renderer_kind, created_at) "
            "VALUES (?1, ?2, ?3, 'mermaid', ?4)",
            id, r, record.template_id, record.created_at);
      }
    });
    return record;
  }

  /// The revisions add_visual stored, without bindings of their own.
  static std::vector<visuals::VisualRevision> revisions_of(const visuals::VisualRecord& record) {
    std::vector<visuals::VisualRevision> out;
    for (std::int64_t r = 1; r <= record.current_revision; ++r) {
      visuals::VisualRevision revision;
      revision.visual_id = record.id;
      revision.revision = r;
      revision.template_id = record.template_id;
      revision.renderer_kind = record.renderer_kind;
      revision.created_at = record.created_at;
      out.push_back(revision);
    }
    return out;
  }

 private:
  TempDir dir_;
  storage::Storage storage_;
};

}  // namespace orvex::test
