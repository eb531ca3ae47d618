/*
 * Turns a draft's content into what a seal may hold and refuses what it may not. Blocks pass
 * through in steps: missing appendix blocks are appended, record blocks are frozen to the records
 * they select, and evidence blocks get their access and integrity states settled. The appending
 * must come before the freezing, or the added blocks stay unfrozen, and missing_limitations reads
 * the states that the other steps leave behind. The scans change nothing and report by throwing.
 * No state is shared between calls; outside data comes in through the arguments, including the
 * VisualSeals lookups.
 */
#include "report_registry/sealing.h"

#include <limits>
#include <optional>
#include <set>

#include "core/digest.h"
#include "core/error.h"
#include "core/json.h"
#include "storage/content_store.h"

namespace orvex::report_registry {
namespace {

// Changes ASCII letters only, byte by byte, so UTF-8 text keeps its length and the result does not
// depend on the locale.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The payload member `camel`, else `snake`, when it is present at all (of whatever type).
const nlohmann::json* payload_member(const nlohmann::json& payload, const char* camel, const char* snake) {
  if (!payload.is_object()) return nullptr;
  // The camelCase spelling wins even with an unusable value: {"visualId": null, "visual_id": "v1"}
  // yields the null, and resolve_evidence_state then marks the block missing.
  if (auto it = payload.find(camel); it != payload.end()) return &*it;
  if (auto it = payload.find(snake); it != payload.end()) return &*it;
  return nullptr;
}

// Accepts JSON integers only. Both 3.0 and "3" give nullopt, which resolve_evidence_state treats
// as no revision being requested.
std::optional<std::int64_t> integer_of(const nlohmann::json* value) {
  if (!value) return std::nullopt;
  // Unsigned comes first because is_number_integer is also true for unsigned values; without the
  // range check, 2^63 would turn into a negative revision.
  if (value->is_number_unsigned()) {
    const auto v = value->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

void mark_missing(reports::ReportBlock& block) {
  block.access_state = "missing";
  block.integrity_state = "unknown";
}

template <class Record, class IdOf>
reports::ReportBlock freeze(const reports::ReportBlock& block, const std::vector<Record>& records, const char* ids_key,
                            const char* records_key, IdOf id_of) {
  // No usable ids leaves this set empty, which selects all records. Ids without a record drop out:
  // with records e1 and e2, the list ["e2", "e9", "e2"] freezes to ["e2"]. The output follows the
  // order of the records, not of the list.
  std::set<std::string> selected;
  if (block.payload.is_object()) {
    if (auto it = block.payload.find(ids_key); it != block.payload.end() && it->is_array()) {
      for (const nlohmann::json& id : *it) {
        if (id.is_string()) selected.insert(id.get<std::string>());
      }
    }
  }
  nlohmann::json ids = nlohmann::json::array();
  nlohmann::json chosen = nlohmann::json::array();
  for (const Record& record : records) {
    if (!selected.empty() && !selected.contains(id_of(record))) continue;
    ids.push_back(id_of(record));
    chosen.push_back(nlohmann::json(record));
  }
  reports::ReportBlock frozen = block;
  // Starting from an empty object drops the other payload members, so the digest covers just the
  // ids and the records.
  frozen.payload = nlohmann::json::object();
  frozen.payload[ids_key] = std::move(ids);
  frozen.payload[records_key] = std::move(chosen);
  frozen.source_revision = "frozen";
  // Must follow both assignments above, since the digest is taken over the finished payload.
  frozen.source_digest = sha256_hex(json::canonical(frozen.payload, true));
  // The access state is copied unchanged, so a block that was "missing" is still listed by
  // missing_limitations.
  frozen.integrity_state = "verified";
  return frozen;
}

}  // namespace

nlohmann::json canonical_revision(const reports::ReportRevision& r) {
  nlohmann::json out = nlohmann::json::object();
  out["schema_version"] = reports::kReportRevisionSchema;
  out["report_id"] = r.report_id;
  out["revision"] = r.revision;
  out["title"] = r.title;
  out["summary"] = json::or_null(r.summary);
  out["authors"] = r.authors;
  out["blocks"] = r.blocks;
  out["sources"] = r.sources;
  out["claims"] = r.claims;
  out["limitations"] = r.limitations;
  // Whatever content_digest the revision holds at the time of the call becomes part of the object,
  // so two digests agree only if this member, set or null, was the same for both.
  out["content_digest"] = json::or_null(r.content_digest);
  out["compiler_name"] = json::or_null(r.compiler_name);
  out["compiler_version"] = json::or_null(r.compiler_version);
  out["created_at"] = r.created_at;
  return out;
}

void scan_forbidden(const nlohmann::json& value, std::string_view path) {
  // Entries must be lower case with underscores, because they are compared with keys normalised
  // that way. They match anywhere in a key: "Client-Secret" becomes "client_secret" and is
  // refused.
  static constexpr std::string_view kForbiddenWords[] = {
      "api_key", "access_token", "authorization", "chain_of_thought", "credential",
      "hidden_reasoning", "password", "refresh_token", "secret"};
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      std::string normal = lower_ascii(key);
      for (char& c : normal) {
        if (c == '-') c = '_';
      }
      // The message path keeps the key's own spelling. Starting from "report", {"a": [{"api-key":
      // 1}]} is reported at report.a[0].api-key.
      const std::string here = std::string(path) + "." + key;
      for (std::string_view word : kForbiddenWords) {
        if (contains(normal, word)) throw Error("seal policy forbids " + here);
      }
      if (contains(normal, "stream_url") || normal == "live_sse") {
        throw Error("seal policy forbids live stream binding at " + here);
      }
      scan_forbidden(member, here);
    }
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      scan_forbidden(value[i], std::string(path) + "[" + std::to_string(i) + "]");
    }
  } else if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    const std::string lower = lower_ascii(text);
    // "stream" and "/sse" count only beside a web address, so prose about streaming results
    // passes. The other texts below are refused wherever they occur, even outside a URL.
    const bool web = contains(lower, "http://") || contains(lower, "https://");
    if (contains(text, "s3://") || contains(text, "gs://") || contains(lower, "eventsource") ||
        contains(lower, "live_sse") || contains(lower, "/events") ||
        (web && (contains(lower, "stream") || contains(lower, "/sse")))) {
      throw Error("seal policy forbids storage locator or live stream URL at " + std::string(path));
    }
  }
}

// A plain substring test over the whole page: report text or embedded data that merely quotes
// "fetch(" is refused as well. The entries ending in "http" cover https too.
void refuse_network_html(std::string_view page) {
  static constexpr std::string_view kCapabilities[] = {"fetch(", "XMLHttpRequest", "EventSource", "WebSocket",
                                                       "import(", "src=\"http",   "href=\"http", "@import"};
  for (std::string_view capability : kCapabilities) {
    if (contains(page, capability)) {
      throw Error("sealed report index.html contains forbidden network capability: " + std::string(capability));
    }
  }
}

void ensure_appendix_blocks(std::vector<reports::ReportBlock>& blocks) {
  const auto has = [&](std::string_view kind) {
    for (const reports::ReportBlock& b : blocks) {
      if (b.kind == kind) return true;
    }
    return false;
  };
  // Both kinds are looked up before anything is appended, so the loop's own additions cannot
  // influence the choice.
  const bool experiments = has(reports::kExperimentRecordsBlock);
  const bool log = has(reports::kResearchLogBlock);
  for (reports::ReportBlock& b : reports::default_blocks()) {
    if ((b.kind == reports::kExperimentRecordsBlock && !experiments) || (b.kind == reports::kResearchLogBlock && !log)) {
      blocks.push_back(std::move(b));
    }
  }
}

std::vector<reports::ReportBlock> freeze_blocks(const std::vector<reports::ReportBlock>& blocks,
                                                const std::vector<reports::ExperimentRecord>& experiments,
                                                const std::vector<reports::ResearchLogEntry>& log) {
  std::vector<reports::ReportBlock> out;
  out.reserve(blocks.size());
  for (const reports::ReportBlock& b : blocks) {
    if (b.kind == reports::kExperimentRecordsBlock) {
      out.push_back(freeze(b, experiments, "experimentIds", "records",
                           [](const reports::ExperimentRecord& e) { return e.experiment_id; }));
    } else if (b.kind == reports::kResearchLogBlock) {
      out.push_back(freeze(b, log, "entryIds", "entries", [](const reports::ResearchLogEntry& e) { return e.entry_id; }));
    } else {
      out.push_back(b);
    }
  }
  return out;
}

void resolve_evidence_state(reports::ReportBlock& block, const VisualSeals* visuals) {
  // A block already marked missing is not looked up again, even if the visual it cites could now
  // be found.
  if (block.access_state == "missing") {
    block.integrity_state = "unknown";
    return;
  }
  if (block.kind == reports::kDiagramBlock || block.kind == reports::kVisualBlock) {
    const nlohmann::json* id = payload_member(block.payload, "visualId", "visual_id");
    if (!id || !id->is_string()) {
      mark_missing(block);
      return;
    }
    const std::string visual_id = id->get<std::string>();
    const std::optional<std::int64_t> requested =
        integer_of(payload_member(block.payload, "visualRevision", "visual_revision"));
    std::int64_t revision = 0;
    try {
      if (!visuals) throw Error("visual lookups are not available");
      // Asked for even when the block names a revision, because a failing lookup is also how an
      // unknown visual is noticed. A null `visuals` takes the same path through the catch and
      // leaves the block missing.
      const std::int64_t current = visuals->current_revision(visual_id);
      revision = requested.value_or(current);
    } catch (const std::exception&) {
      mark_missing(block);
      return;
    }
    // Outside the try on purpose of the contract: errors from here on reach the caller instead of
    // marking the block missing.
    const std::vector<visuals::VisualSeal> seals = visuals->list_seals(visual_id);
    const visuals::VisualSeal* seal = nullptr;
    for (const visuals::VisualSeal& s : seals) {
      if (s.visual_revision == revision) {
        seal = &s;
        break;
      }
    }
    // Recorded before the seal is checked, so an unsealed visual still shows which revision was
    // meant, with integrity "unknown".
    block.source_revision = std::to_string(revision);
    if (!seal) {
      block.integrity_state = "unknown";
      return;
    }
    const visuals::VisualSealBundle bundle = visuals->get_seal(seal->receipt_digest);
    // This is the digest of the visual's receipt, not of the HTML copied into the payload below.
    block.source_digest = bundle.seal.receipt_digest;
    if (!block.payload.is_object()) block.payload = nlohmann::json::object();
    block.payload["sealedHtml"] = bundle.index_html;
    block.payload["sealedMediaType"] = "text/html; charset=utf-8";
    block.integrity_state = "verified";
    return;
  }
  if (reports::is_evidence_kind(block.kind) && !block.source_revision && !block.source_digest) mark_missing(block);
}

std::vector<std::string> missing_limitations(const std::vector<reports::ReportBlock>& blocks) {
  std::vector<std::string> out;
  for (const reports::ReportBlock& b : blocks) {
    // Both tests are needed: a frozen block can be "missing" and "verified" at once, and an
    // accessible one can be "unknown".
    if (b.access_state == "missing" || b.integrity_state != "verified") {
      out.push_back("Block " + b.anchor + " (" + b.kind + ") is " + b.access_state + " / " + b.integrity_state);
    }
  }
  return out;
}

}  // namespace orvex::report_registry
