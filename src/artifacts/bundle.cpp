/*
 * Turns one loaded visual revision into the documents of a sealed bundle. build_visual_bundle
 * drives the rest: it freezes the bindings, derives overlays, evidence and limitations, scans the
 * resulting data document, embeds it in the page, scans the page, and hands all parts to
 * assemble_bundle. The helpers share no mutable state, and any failure leaves as an exception
 * before a bundle is returned.
 */
#include "artifacts/bundle.h"

#include "artifacts/policy_scan.h"
#include "artifacts/seal_files.h"
#include "artifacts/viewer.h"
#include "core/digest.h"
#include "core/error.h"
#include "core/html_embed.h"
#include "core/json.h"
#include "core/json_members.h"

namespace orvex::artifacts {
namespace {

// Ends inside an open style element: build_index_html appends the stylesheets directly after it
// and kDataOpen closes it. The content policy admits only inline styles, inline scripts and data:
// images, so whatever the viewer needs has to be in the page itself.
constexpr std::string_view kPageHead =
    "<!doctype html><html><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
    "content=\"width=device-width,initial-scale=1\"><meta http-equiv=\"Content-Security-Policy\" "
    "content=\"default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; img-src data:; "
    "font-src 'none'; connect-src 'none'; frame-src 'none';\"><title>Sealed Forgeway visual</title><style>";
constexpr std::string_view kBaseStylesheet =
    "html{font:14px system-ui;color:#20232a;background:#f7f7f5}body{margin:0}#app{max-width:1100px;margin:auto;"
    "padding:32px}.kicker{color:#6b7280}h1{font-size:30px}.visual{background:white;border:1px solid "
    "#ddd;border-radius:14px;padding:20px}pre{white-space:pre-wrap;overflow-wrap:anywhere}";
constexpr std::string_view kDataOpen =
    "</style></head><body><main id=\"app\"></main><script id=\"orvex-artifact-data\" type=\"application/json\">";

// The search resumes behind the inserted text, so a replacement containing `from` is not replaced
// again. `from` must not be empty, since an empty text matches everywhere and the loop would not
// end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Rewrites in place, depth first from the outside in. Scalars, and a "kind" that is not a string,
// are left as they are.
void freeze(nlohmann::json& value) {
  if (value.is_array()) {
    for (auto& element : value) freeze(element);
    return;
  }
  if (!value.is_object()) return;
  const auto kind = value.find("kind");
  if (kind != value.end() && kind->is_string() && kind->get_ref<const std::string&>() == "live_sse") {
    const auto snapshot = value.find("snapshot");
    if (snapshot == value.end()) throw Error("live SSE binding has no frozen snapshot");
    // The snapshot is moved out before its member is erased, because erasing destroys the value
    // the iterator points to.
    nlohmann::json data = std::move(*snapshot);
    value.erase("snapshot");
    value["kind"] = "inline";
    value["data"] = std::move(data);
    value.erase("source");
    value.erase("poll_url");
    value.erase("pollUrl");
  }
  // Runs after the rewrite, so a live binding nested in the snapshot that just became "data" is
  // frozen as well.
  for (auto& [key, member] : value.items()) freeze(member);
}

// Uses one path buffer for the whole walk: each level appends its step and cuts back to its mark
// afterwards, so siblings start from the same prefix. For {"rows":[1,null]} starting at "bindings"
// it reports "bindings.rows[1] is missing"; a null at the top reports "bindings is missing".
void walk_nulls(const nlohmann::json& value, std::string& path, std::vector<std::string>& out) {
  if (value.is_null()) {
    out.push_back(path + " is missing");
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      const std::size_t mark = path.size();
      path += '[' + std::to_string(i) + ']';
      walk_nulls(value[i], path, out);
      path.resize(mark);
    }
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      const std::size_t mark = path.size();
      path += '.';
      path += key;
      walk_nulls(member, path, out);
      path.resize(mark);
    }
  }
}

}  // namespace

std::string canonical_json(const nlohmann::json& value) { return json::canonical(value, true); }

bool passes_quality_gate(const nlohmann::json& metadata, std::int64_t revision) {
  const nlohmann::json* gate = json::member(metadata, "qualityGate");
  const nlohmann::json* ready = gate ? json::member(*gate, "ready") : nullptr;
  const nlohmann::json* number = gate ? json::member(*gate, "revision") : nullptr;
  if (!ready || !ready->is_boolean() || !ready->get<bool>() || !number || !number->is_number_integer()) return false;
  // Unsigned numbers are compared as unsigned. Converted to a signed 64-bit value,
  // 18446744073709551615 would become -1 and match a revision of -1; the revision >= 0 test rules
  // out the same confusion from the other side.
  if (number->is_number_unsigned()) {
    return revision >= 0 && number->get<std::uint64_t>() == static_cast<std::uint64_t>(revision);
  }
  return number->get<std::int64_t>() == revision;
}

// Works on a copy, so the caller's bindings keep their live form.
nlohmann::json freeze_bindings(const nlohmann::json& bindings) {
  nlohmann::json frozen = bindings;
  freeze(frozen);
  return frozen;
}

nlohmann::json evidence_refs(const visuals::VisualRecord& record) {
  nlohmann::json refs = nlohmann::json::array();
  if (record.trace_id) refs.push_back({{"kind", "trace_v5"}, {"id", *record.trace_id}});
  if (record.run_id) refs.push_back({{"kind", "run"}, {"id", *record.run_id}});
  return refs;
}

std::vector<std::string> declared_limitations(const nlohmann::json& frozen) {
  std::vector<std::string> out;
  std::string path = "bindings";
  walk_nulls(frozen, path, out);
  return out;
}

nlohmann::json overlay_array(const std::vector<visuals::VisualAnnotation>& annotations, std::int64_t revision) {
  nlohmann::json overlays = nlohmann::json::array();
  for (const visuals::VisualAnnotation& annotation : annotations) {
    // Sealing revision 2 keeps annotations made for revisions 1 and 2 and skips one made for 3, so
    // later notes do not alter the seal of an older revision.
    if (annotation.tombstoned || annotation.visual_revision > revision) continue;
    overlays.push_back(annotation);
  }
  return overlays;
}

// Must hash the same array and canonical form as build_visual_bundle does for "overlay_digest", or
// the two digests could no longer be compared.
std::string overlay_digest(const std::vector<visuals::VisualAnnotation>& annotations, std::int64_t revision) {
  return sha256_hex(canonical_json(overlay_array(annotations, revision)));
}

// Concatenates the page in document order; each piece relies on the element the piece before it
// left open.
std::string build_index_html(const nlohmann::json& data, std::string_view runtime_digest) {
  // A closing tag in any letter case would end the data element early, and "<!--" followed by
  // "<script" would make the page's own closing tag part of the data; with no "<" left in the
  // data neither can happen. The data still reads back as the same document.
  const std::string embedded = json::for_html(json::canonical(data, false));

  std::string page;
  page.reserve(kPageHead.size() + embedded.size() + viewer_script().size() + 4096);
  page += kPageHead;
  page += kBaseStylesheet;
  // The HTML parser ends a style element at "</style" even inside a CSS string or comment. The
  // added backslash hides it from that parser, while within a CSS string the escape still reads as
  // a plain slash.
  page += replace_all(std::string(inspector_stylesheet()), "</style", "<\\/style");
  page += kDataOpen;
  page += embedded;
  page += "</script><script data-runtime-digest=\"";
  page += runtime_digest;
  page += "\">";
  page += viewer_script();
  page += "</script></body></html>";
  return page;
}

BundleFiles build_visual_bundle(const visuals::VisualRecord& record, const visuals::VisualRevision& revision,
                                const std::vector<visuals::VisualAnnotation>& annotations) {
  // A revision's own bindings take precedence over the record's. Freezing comes first because the
  // data document and its limitations are both built from the frozen form.
  const nlohmann::json frozen = freeze_bindings(revision.bindings ? *revision.bindings : record.bindings);
  const nlohmann::json overlays = overlay_array(annotations, revision.revision);
  const std::string overlays_digest = sha256_hex(canonical_json(overlays));
  const std::string bindings_digest =
      revision.bindings_digest ? *revision.bindings_digest : sha256_hex(canonical_json(frozen));

  const std::string artifact_id = "visual:" + record.id;
  // The same object goes into the data document and the receipt, so both name identical origins.
  // "builder_run_id" is derived from the inputs, for example "seal:v7:3" for visual "v7" at
  // revision 3, which keeps repeated seals identical.
  const nlohmann::json source = {
      {"visual_id", record.id},
      {"revision", revision.revision},
      {"content_digest", json::or_null(revision.content_digest)},
      {"bindings_digest", bindings_digest},
      {"overlay_digest", overlays_digest},
      {"source_run_id", json::or_null(record.run_id)},
      {"builder_run_id", "seal:" + record.id + ":" + std::to_string(revision.revision)},
  };

  BundleParts parts;
  parts.data = {
      {"schema_version", kBundleSchema},
      {"artifact_id", artifact_id},
      {"source", source},
      {"template_id", revision.template_id},
      {"renderer_kind", visuals::renderer_kind_text(revision.renderer_kind)},
      {"title", record.title},
      {"bindings", frozen},
      {"evidence", evidence_refs(record)},
      {"overlays", overlays},
      {"claims", nlohmann::json::array()},
      {"limitations", declared_limitations(frozen)},
  };
  // Scans the structured document, with "$" as the starting path, before it is embedded; the
  // finished page gets its own check below.
  scan_forbidden(parts.data, "$");
  parts.runtime_digest = runtime_digest();
  parts.index_html = build_index_html(parts.data, parts.runtime_digest);
  refuse_network_html(parts.index_html);
  parts.data_media_type = kDataMediaType;
  parts.receipt = {
      {"schema_version", kBundleSchema},
      {"artifact_id", artifact_id},
      {"source", source},
      {"compiler",
       {{"name", kCompilerName}, {"version", kCompilerVersion}, {"runtime_digest", parts.runtime_digest}}},
  };
  // Gives the parts away by move; nothing here may read them afterwards.
  return assemble_bundle(std::move(parts));
}

}  // namespace orvex::artifacts
