// Saving as a TSX module, forking and archiving: thin callers of update and create, each with
// its own request.
#include <gtest/gtest.h>

#include "core/digest.h"
#include "support/errors.h"
#include "visual_registry/registry_fixture.h"
#include "visual_registry/tsx_stub.h"

namespace orvex::visual_registry {
namespace {

using nlohmann::json;
using test::error_message;
using visuals::VisualRecord;

// Works on the registry directly, without routes, so failures arrive as exceptions whose text
// error_message returns.
class SaveForkArchiveTest : public test::RegistryTest {};

TEST_F(SaveForkArchiveTest, SavingWithoutSourceStoresTheDefaultModule) {
  visuals::VisualCreateRequest create = note_request();
  create.id = "vis_a";
  create.title = "Funnel";
  // The keys are given as slot, kind, data but appear in the module as data, kind, slot, since the
  // JSON object keeps its keys sorted. The expected text below depends on that order.
  create.bindings = json{{"schemaVersion", "orvex.visual-bindings.v1"},
                         {"slots", {{{"slot", "rows"}, {"kind", "inline"}, {"data", {1}}}}}};
  registry_.create(create);

  // With no source given, save generates a module from the visual's own id, template, title and
  // bindings.
  const VisualRecord saved = registry_.save("vis_a", std::nullopt).visual;
  EXPECT_EQ(saved.status, visuals::VisualStatus::Saved);
  EXPECT_EQ(saved.renderer_kind, visuals::RendererKind::Tsx);
  // Creation made revision 1 and the save made revision 2.
  EXPECT_EQ(saved.current_revision, 2);
  const std::string digest = *saved.content_digest;
  EXPECT_EQ(saved.metadata["tsxDigest"], digest);
  // Blobs are filed under the first two characters of their digest, and the metadata path follows
  // the same layout.
  EXPECT_EQ(saved.metadata["tsxPath"], "store/blobs/" + digest.substr(0, 2) + "/" + digest);
  // Compared as a whole, so any change to the generated text, even in spacing, has to be repeated
  // here.
  EXPECT_EQ(store().get_bytes("blobs", digest),
            "/** Auto-saved Orvex visual instance.\n"
            " * visualId: vis_a\n"
            " * templateId: \"note.card.v1\"\n"
            " * title: Funnel\n"
            " */\n"
            "import { lazy, Suspense } from \"react\";\n"
            "import { getShellImporter } from \"@orvex/visuals/registry\";\n"
            "\n"
            "export const visualId = \"vis_a\";\n"
            "export const templateId = \"note.card.v1\";\n"
            "export const title = \"Funnel\";\n"
            "export const bindings = {\n"
            "  \"schemaVersion\": \"orvex.visual-bindings.v1\",\n"
            "  \"slots\": [\n"
            "    {\n"
            "      \"data\": [\n"
            "        1\n"
            "      ],\n"
            "      \"kind\": \"inline\",\n"
            "      \"slot\": \"rows\"\n"
            "    }\n"
            "  ]\n"
            "} as const;\n"
            "\n"
            "const Shell = lazy(async () => {\n"
            "  const importer = getShellImporter(templateId);\n"
            "  if (!importer) throw new Error(`Template ${templateId} has no TSX shell`);\n"
            "  const module = await importer();\n"
            "  return { default: module.Shell ?? module.default };\n"
            "});\n"
            "\n"
            "export default function VisualInstance(props: Record<string, unknown>) {\n"
            "  return <Suspense fallback={<div role=\"status\">Loading visual\xe2\x80\xa6</div>}><Shell title={title} "
            "bindings={bindings} {...props} /></Suspense>;\n"
            "}\n");

  // The same text twice: two revisions with one digest.
  registry_.save("vis_a", "export default 1;");
  const VisualRecord again = registry_.save("vis_a", "export default 1;").visual;
  // Create, the default save and two saves of this text make four: equal content still counts as a
  // new revision.
  EXPECT_EQ(again.current_revision, 4);
  // The list runs newest first, so index 1 is revision 3, the earlier save of the same text.
  EXPECT_EQ(registry_.revisions("vis_a")[1].content_digest, again.content_digest);
}

// The title sits bare in the header comment; it must not end the comment or leave its line.
TEST_F(SaveForkArchiveTest, TitleCannotEscapeTheHeaderComment) {
  // The stub is built from the record alone, so this one needs no stored visual.
  VisualRecord visual;
  visual.id = "vis_x";
  visual.template_id = "note.card.v1";
  visual.title = "a */ alert(1); /* b\nc";
  const std::string stub = default_tsx_stub(visual);
  // In the comment the closing sequence gets a backslash between its two characters, and the line
  // break becomes a visible backslash and n, so the title stays on its line.
  EXPECT_NE(stub.find(" * title: a *\\/ alert(1); /* b\\nc\n"), std::string::npos) << stub;
  EXPECT_EQ(stub.find("*/"), stub.find(" */\nimport") + 1);  // the header's own end comes first
  // Inside the string literal the closing sequence is harmless and stays as it is; only the line
  // break is escaped.
  EXPECT_NE(stub.find("export const title = \"a */ alert(1); /* b\\nc\";"), std::string::npos);
}

TEST_F(SaveForkArchiveTest, SaveKeepsOtherMetadataAndPassesTheTemplatesCheck) {
  visuals::VisualCreateRequest create = note_request();
  // Metadata that is an array has no place for the tsxDigest and tsxPath keys, so save leaves it
  // unchanged instead of replacing it.
  create.metadata = json::array({1});
  const std::string id = registry_.create(create).visual.id;
  EXPECT_EQ(registry_.save(id, "x").visual.metadata, json::array({1}));

  const std::string diagram = registry_.create(mermaid_request()).visual.id;
  // Saved source goes through the check of the visual's own template, and for a diagram that reads
  // the module's first word as a diagram type.
  EXPECT_EQ(error_message([&] { registry_.save(diagram, "export default 1;"); }),
            "unrecognized or unsupported Mermaid diagram prefix 'export'");
  EXPECT_EQ(error_message([&] { registry_.save("vis_none", std::nullopt); }), "visual not found: vis_none");
}

TEST_F(SaveForkArchiveTest, ForkStartsANewDraft) {
  visuals::VisualCreateRequest create = mermaid_request();
  create.title = "Sales funnel";
  create.session_id = "s1";
  create.source_agent_id = "agent";
  create.metadata = json{{"keep", "not"}};
  const VisualRecord source = registry_.create(create).visual;
  // Archived before forking, to show that an archived source can still be forked and that the fork
  // does not inherit the status.
  registry_.archive(source.id);

  // Without a title or session, both come from the source, and the title gets the suffix.
  const VisualChange fork = registry_.fork(source.id, std::nullopt, std::nullopt);
  const VisualRecord& f = fork.visual;
  EXPECT_NE(f.id, source.id);
  EXPECT_EQ(f.title, "Sales funnel (fork)");
  EXPECT_EQ(f.status, visuals::VisualStatus::Draft);
  EXPECT_EQ(f.current_revision, 1);
  EXPECT_EQ(f.session_id, "s1");
  EXPECT_EQ(f.source_agent_id, "agent");
  EXPECT_EQ(f.parent_visual_id, source.id);
  // The content is carried over unchanged, so the digest is the same although the visual is a new
  // one.
  EXPECT_EQ(f.content_digest, source.content_digest);
  EXPECT_EQ(f.metadata["forkedFrom"], source.id);
  EXPECT_EQ(f.metadata["forkedRevision"], 1);
  // The source's metadata is not copied; the fork starts with entries of its own, such as its
  // origin.
  EXPECT_FALSE(f.metadata.contains("keep"));
  EXPECT_EQ(f.metadata["renderStatus"], "ready");  // a diagram fork is drawn like any new diagram
  EXPECT_EQ(fork.event.kind, "visual.created");

  const VisualRecord named = registry_.fork(source.id, "Copy", "s2").visual;
  // A title given by the caller is used as it is, without the suffix.
  EXPECT_EQ(named.title, "Copy");
  EXPECT_EQ(named.session_id, "s2");

  // A source whose blob is gone forks without content.
  const std::string note = registry_.create(note_request()).visual.id;
  db().with_conn([&](storage::Connection& c) {
    // Has the length of a digest but matches no stored blob. Written straight to the table,
    // because the registry would store real content along with its digest.
    c.execute("UPDATE visuals SET content_digest = ?2 WHERE id = ?1", note, std::string(64, 'a'));
  });
  EXPECT_FALSE(registry_.fork(note, std::nullopt, std::nullopt).visual.content_digest);
}

TEST_F(SaveForkArchiveTest, ArchiveKeepsTheRevision) {
  const std::string id = registry_.create(note_request()).visual.id;
  const VisualChange archived = registry_.archive(id);
  EXPECT_EQ(archived.visual.status, visuals::VisualStatus::Archived);
  // Archiving changes the status only, so unlike a save it adds no revision.
  EXPECT_EQ(archived.visual.current_revision, 1);
  EXPECT_EQ(archived.event.payload["status"], "archived");
  EXPECT_EQ(registry_.archive(id).event.kind, "visual.updated");  // again: another event
  // This was the only visual, so the empty list shows that a default listing leaves archived ones
  // out.
  EXPECT_TRUE(registry_.list({}).empty());
  EXPECT_EQ(error_message([&] { registry_.archive("vis_none"); }), "visual not found: vis_none");
}

}  // namespace
}  // namespace orvex::visual_registry
