/*
 * Turns the files a proposer agent left in a run's generation folders into run events: one
 * transcript event from the final response and one trace event from the message stream.
 * append_proposer_transcripts walks the folders, skips events the store already has by id, and
 * appends the rest in a single batch. The stream goes through project_trace_v5_items, which
 * reduces it to a list of display items. Keys are taken out of the content first, and only then do
 * truncated_text and bounded_trace_text shorten it, an order that must hold for any field added
 * here.
 */
#include "optimizers/recipes/transcripts.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <limits>
#include <system_error>

#include "core/error.h"
#include "core/files.h"
#include "core/json.h"
#include "core/json_members.h"
#include "core/text.h"
#include "core/time.h"
#include "optimizers/recipes/events.h"
#include "optimizers/runs/child_output.h"
#include "optimizers/runs/service.h"

namespace orvex::optimizers::recipes {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The proposer agent writes both files in its workspace. Its final response is one JSON document
// of critique and proposals; the message stream of its session is longer. Only files within these
// bounds are read (a larger one is skipped like an unreadable one): each is held whole while keys
// are taken out.
constexpr std::uint64_t kMaxResponseBytes = 16 << 20;
constexpr std::uint64_t kMaxStreamBytes = 64 << 20;

// Links are followed, and a missing file or a failed lookup gives false instead of throwing, so
// callers can simply skip it.
bool is_plain_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

using orvex::json::member;

// The fallback stands in only for an absent member: one that is present but null comes back as
// null, not as the fallback.
json copy_or(const json* value, json fallback) { return value ? *value : fallback; }

// The unsigned test has to come first, because nlohmann's is_number_integer is true for unsigned
// values too and get would then wrap a large one to a negative number. So 9223372036854775808
// gives nothing, as do a missing value, a string and a fraction such as 3.5.
std::optional<std::int64_t> signed_integer(const json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) {
    auto unsigned_value = value->get<std::uint64_t>();
    if (unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(unsigned_value);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

// Parent ids and type are copied as they are, null when absent; only the two free texts are cut.
json proposal_entry(const json& proposal) {
  return json{{"parent_candidate_ids", copy_or(member(proposal, "parent_candidate_ids"), nullptr)},
              {"proposal_type", copy_or(member(proposal, "proposal_type"), nullptr)},
              {"proposed_payload", truncated_text(member(proposal, "proposed_payload"), 6000)},
              {"rationale", truncated_text(member(proposal, "rationale"), 4000)}};
}

json artifact_ref(const std::string& path, const char* kind, std::string title) {
  return json{{"id", path}, {"kind", kind}, {"path", path}, {"title", std::move(title)}};
}

}  // namespace

// Lengths are counted in Unicode scalars, not bytes, so a cut never splits a character. With a
// bound of 4000, a text of 4000 stays whole, while one of 4500 gives its first 4000 with
// total_chars 4500 and truncated true. total_chars is there only after a cut, and a missing or
// non-string value gives a null text.
json truncated_text(const json* value, std::size_t max_chars) {
  if (!value || !value->is_string()) return json{{"text", nullptr}, {"truncated", false}};
  const std::string& text = value->get_ref<const std::string&>();
  std::size_t total = scalar_count(text);
  if (total <= max_chars) return json{{"text", text}, {"truncated", false}};
  return json{{"text", std::string(take_scalars(text, max_chars))}, {"total_chars", total}, {"truncated", true}};
}

// The result is an array even when the value is missing or no array. Items past max_items are
// dropped without a mark, while an item that is not a string keeps its place with a null text.
json string_list(const json* value, std::size_t max_items, std::size_t max_chars) {
  json list = json::array();
  if (!value || !value->is_array()) return list;
  for (std::size_t i = 0; i < value->size() && i < max_items; ++i) list.push_back(truncated_text(&(*value)[i], max_chars));
  return list;
}

// Gives 0 for a name that is not the prefix followed by a whole decimal number that fits 64 bits.
// "generation_007" gives 7; "generation_", "generation_-1" and "generation_x" give 0.
std::uint64_t generation_number(std::string_view folder_name) {
  constexpr std::string_view prefix = "generation_";
  if (!folder_name.starts_with(prefix)) return 0;
  std::string_view digits = folder_name.substr(prefix.size());
  // from_chars accepts no plus sign, so one is taken off here and "generation_+7" reads as 7.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return 0;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars stops without an error at the first character that is no digit, so the end is
  // compared as well; otherwise "generation_3a" would count as 3.
  if (error != std::errc() || end != digits.data() + digits.size()) return 0;
  return value;
}

// Can be run again on the same folder, since each event's id is built from the run and the
// generation and looked up in the store first. A missing workspace root means nothing to do and
// one that cannot be opened throws, but an unreadable file inside a generation only costs that
// file's events.
void append_proposer_transcripts(OptimizerService& service, const std::string& run_id,
                                 const std::string& run_directory) {
  const fs::path root = fs::path(run_directory) / "proposer_workspaces";
  std::error_code error;
  if (!fs::is_directory(root, error)) return;

  std::vector<fs::path> folders;
  fs::directory_iterator entries(root, error);
  if (error) throw Error(error.message()).context("read " + root.string());
  // Advancing with an error code keeps a listing that fails midway from throwing; the folders
  // found up to then are still used.
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    if (error) break;
    std::error_code kind_error;
    if (!entries->is_directory(kind_error)) continue;
    std::string name = entries->path().filename().string();
    // The prefix alone is 11 characters, so a bare "generation_" passes and counts as generation
    // 0. The name ends up in paths stored in the events, and nlohmann by default refuses to dump
    // text that is not valid UTF-8.
    if (!is_valid_utf8(name) || name.size() < 11 || !name.starts_with("generation_")) continue;
    folders.push_back(entries->path());
  }
  // Directory order is unspecified, so sorting makes the order of the events repeatable. It
  // compares text, not numbers: generation_10 comes before generation_2, and the event's own
  // generation field carries the number.
  std::sort(folders.begin(), folders.end());

  // The cursor is read once, and each event is numbered from it by how many were collected before.
  // With a cursor of 40 the first event gets 41 and the next 42, and skipped folders leave no gap.
  OptimizerRunRecord run = service.get(run_id);
  std::vector<OptimizerEventEnvelope> events;
  // The proposer's files are what an agent process wrote: keys are taken out before anything is
  // cut to its bound, so no part of one survives at a cut.
  const ChildRedaction redaction;
  for (const fs::path& folder : folders) {
    const std::uint64_t generation = generation_number(folder.filename().string());
    const std::string gen = std::to_string(generation);
    const fs::path response_path = folder / ".agent_artifacts" / "opencode_response.json";
    // Leaving the loop body here, or at the failures just below, passes over the generation's
    // stream as well: a trace is taken in only beside a response that reads as JSON.
    if (!is_plain_file(response_path)) continue;
    std::optional<std::string> response_text;
    try {
      response_text = read_outside_file(response_path, kMaxResponseBytes);
    } catch (const std::exception&) {
      continue;
    }
    if (!is_valid_utf8(*response_text)) continue;
    std::optional<json> response = orvex::json::try_parse_value(*response_text);
    if (!response) continue;
    // Works on the parsed document in place, so every field copied into the event below comes from
    // the redacted values.
    redaction.json(*response);

    const std::string transcript_id = run_id + ":proposer-transcript:" + gen;
    // Only the transcript is skipped when it is stored already; the stream is still looked at, so
    // a trace that was missing on an earlier pass can be added by itself.
    if (!service.has_event_id(run_id, transcript_id)) {
      // Empty objects stand in for a missing manifest or evidence, so the event is still made,
      // with null texts and empty lists in their fields.
      json manifest = copy_or(member(*response, "manifest"), json::object());
      json evidence = copy_or(member(manifest, "evidence"), json::object());
      json proposals = json::array();
      if (const json* listed = member(*response, "proposals"); listed && listed->is_array()) {
        for (std::size_t i = 0; i < listed->size() && i < kMaxProposals; ++i) proposals.push_back(proposal_entry((*listed)[i]));
      }
      OptimizerEventEnvelope event =
          recipe_event(run_id, run.cursor_seq + events.size() + 1, "proposer.transcript.loaded");
      event.event_id = transcript_id;
      event.level = "info";
      event.delta = json{{"generation", generation},
                         {"message", "Proposer transcript reconciled from workspace artifacts"},
                         {"critique", truncated_text(member(manifest, "critique"), 4000)},
                         {"rationale", truncated_text(member(manifest, "rationale"), 4000)},
                         {"failure_patterns", string_list(member(evidence, "failure_patterns"), 12, 1000)},
                         {"winning_patterns", string_list(member(evidence, "winning_patterns"), 12, 1000)},
                         {"candidate_comparison", truncated_text(member(evidence, "candidate_comparison"), 2000)},
                         {"proposals", std::move(proposals)},
                         {"usage", copy_or(member(*response, "usage"), nullptr)}};
      event.artifact_refs = {artifact_ref(response_path.string(), "proposer_transcript",
                                          "Proposer transcript \u00b7 generation " + gen)};
      event.raw = json{{"generation", generation}, {"source", "opencode_response.json"}};
      events.push_back(std::move(event));
    }

    const fs::path stream_path = folder / ".agent_artifacts" / "opencode_sse_events.jsonl";
    if (!is_plain_file(stream_path)) continue;
    const std::string trace_id = run_id + ":proposer-trace-v5:" + gen;
    // Asked before the file is read, so a trace that is already stored does not cost loading a
    // stream of up to 64 MiB.
    if (service.has_event_id(run_id, trace_id)) continue;
    std::string stream;
    try {
      stream = read_outside_file(stream_path, kMaxStreamBytes);
    } catch (const std::exception&) {
      continue;
    }
    if (!is_valid_utf8(stream)) continue;
    // The whole stream is redacted as text before it is split into lines, parsed and cut. The
    // response, in contrast, is redacted after parsing.
    std::vector<json> items = project_trace_v5_items(redaction.text(std::move(stream)));
    // No event is made for a stream without displayable items, so its id stays unused and a later
    // pass reads the file again.
    if (items.empty()) continue;
    OptimizerEventEnvelope event = recipe_event(run_id, run.cursor_seq + events.size() + 1, "proposer.trace_v5.loaded");
    event.event_id = trace_id;
    event.level = "info";
    event.delta = json{{"generation", generation},
                       {"schema_version", "orvex.trace-projection.rollout-inspector.v1"},
                       {"message", "Sealed proposer Rirur V5 reconciled from app-server artifacts"},
                       {"items", std::move(items)}};
    event.artifact_refs = {
        artifact_ref(stream_path.string(), "trace_v5", "Proposer Rirur V5 \u00b7 generation " + gen)};
    event.raw = json{{"generation", generation}, {"source", "opencode_sse_events.jsonl"}};
    events.push_back(std::move(event));
  }
  if (events.empty()) return;
  service.append_events(run_id, events);
}

// A string is used as it is and any other value as indented JSON. The bound applies to the text
// kept, and the closing note comes on top of it, so a cut result is longer than kTraceTextChars.
std::string bounded_trace_text(const json& value) {
  std::string text;
  if (value.is_string()) {
    text = value.get<std::string>();
  } else {
    try {
      text = orvex::json::dump_pretty(value);
    } catch (const std::exception&) {
      // A value that cannot be written as JSON, such as one holding invalid UTF-8, shows as empty
      // text and does not stop the projection.
      text.clear();
    }
  }
  std::size_t total = scalar_count(text);
  if (total <= kTraceTextChars) return text;
  return std::string(take_scalars(text, kTraceTextChars)) + "\n\u2026 truncated in projection (" +
         std::to_string(total) + " chars; sealed artifact retains the complete value)";
}

// Reads one JSON message per line and keeps stream order. Blank lines, lines that do not parse (a
// last line cut off midway among them), messages other than "item/completed" and item types
// without a branch below are passed over in silence.
std::vector<json> project_trace_v5_items(std::string_view text) {
  std::vector<json> items;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? text.size() : end + 1;
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (is_blank(line)) continue;
    std::optional<json> message = orvex::json::try_parse_value(line);
    if (!message || !message->is_object()) continue;
    const json* method = member(*message, "method");
    // Comparing the JSON value itself needs no type check: a method that is not a string is simply
    // unequal.
    if (!method || *method != "item/completed") continue;

    // A message without an item keeps this empty object, gets an empty type and so ends in the
    // last branch, which skips it.
    json item = json::object();
    if (const json* params = member(*message, "params")) {
      if (const json* found = member(*params, "item")) item = *found;
    }
    const json* type_value = member(item, "type");
    const std::string type = type_value && type_value->is_string() ? type_value->get<std::string>() : "";

    // Stays null when the time is missing, is not an integer or cannot be formatted; the item is
    // kept all the same.
    json occurred_at = nullptr;
    if (std::optional<std::int64_t> ms = signed_integer(member(*message, "emittedAtMs"))) {
      if (std::optional<std::string> text_time = time::format_rfc3339_millis(*ms)) occurred_at = *text_time;
    }
    // Counts items kept, not lines read. If the second of three messages is skipped, the other two
    // get 1 and 2, and an item without a string id in third place of the result becomes
    // "trace-item-3".
    const std::size_t sequence = items.size() + 1;
    const json* id_value = member(item, "id");
    std::string id = id_value && id_value->is_string() ? id_value->get<std::string>()
                                                         : "trace-item-" + std::to_string(sequence);

    json projected;
    if (type == "userMessage") {
      std::string body;
      if (const json* content = member(item, "content"); content && content->is_array()) {
        // A flag and not body.empty() decides on the separator, so an empty first part still
        // counts: parts "" and "a" give a line break and then "a". Parts without a text add no
        // line.
        bool first = true;
        for (const json& part : *content) {
          const json* part_text = member(part, "text");
          if (!part_text || !part_text->is_string()) continue;
          if (!first) body += "\n";
          body += part_text->get<std::string>();
          first = false;
        }
      }
      projected = json{{"family", "input"},
                       {"kind", "message.input"},
                       {"title", "GEPA proposer request"},
                       {"body", bounded_trace_text(body)}};
    } else if (type == "agentMessage") {
      const json* message_text = member(item, "text");
      // An agent message without text is dropped, while the other three types are kept even when
      // their content is missing.
      if (!message_text || !message_text->is_string()) continue;
      const json* phase = member(item, "phase");
      // Any other phase, or none, files the message as reasoning and not as the response.
      bool final_answer = phase && *phase == "final_answer";
      projected = json{{"family", final_answer ? "output" : "thinking"},
                       {"kind", final_answer ? "message.output" : "reasoning.summary"},
                       {"title", final_answer ? "Proposer response" : "Reasoning summary"},
                       {"body", bounded_trace_text(*message_text)}};
    } else if (type == "fileChange") {
      std::string title;
      std::string detail;
      if (const json* changes = member(item, "changes"); changes && changes->is_array()) {
        // Title and detail need separate flags, because a change without a path adds a block to
        // the detail but no name to the title. Changes to a.txt and b.txt give the title "a.txt,
        // b.txt" and two blocks parted by an empty line, each headed by its kind and path, as in
        // "update a.txt".
        bool first_block = true;
        bool first_path = true;
        for (const json& change : *changes) {
          const json* path = member(change, "path");
          std::string path_text = path && path->is_string() ? path->get<std::string>() : "";
          if (path && path->is_string()) {
            if (!first_path) title += ", ";
            title += path_text;
            first_path = false;
          }
          // Stands when the change has no kind object with a string type.
          std::string kind = "change";
          if (const json* kind_object = member(change, "kind")) {
            if (const json* kind_type = member(*kind_object, "type"); kind_type && kind_type->is_string()) {
              kind = kind_type->get<std::string>();
            }
          }
          const json* diff = member(change, "diff");
          if (!first_block) detail += "\n\n";
          detail += kind + " " + path_text + "\n" + (diff && diff->is_string() ? diff->get<std::string>() : "");
          first_block = false;
        }
      }
      projected = json{{"family", "artifact"},
                       {"kind", "tool.file_change"},
                       {"title", title.empty() ? "Workspace file change" : title},
                       {"detail", bounded_trace_text(detail)}};
    } else if (type == "commandExecution") {
      std::optional<std::int64_t> exit = signed_integer(member(item, "exitCode"));
      // Exit code 0 gives "completed" and 2 gives "exit 2"; a missing or non-integer code gives
      // "exit ?", so an unknown outcome is not shown as success.
      std::string status = !exit ? "exit ?" : *exit == 0 ? "completed" : "exit " + std::to_string(*exit);
      projected = json{{"family", "tool"},
                       {"kind", "tool.shell"},
                       {"title", "Run shell command"},
                       {"body", bounded_trace_text(copy_or(member(item, "command"), nullptr))},
                       {"detail", bounded_trace_text(copy_or(member(item, "aggregatedOutput"), nullptr))},
                       {"status", status}};
    } else {
      continue;
    }
    // Set once for all four kinds; skipped items never get here, so the sequence taken above is
    // used by the very item it was counted for.
    projected["id"] = std::move(id);
    projected["sequence"] = sequence;
    projected["occurredAt"] = std::move(occurred_at);
    items.push_back(std::move(projected));
  }
  return items;
}

}  // namespace orvex::optimizers::recipes
