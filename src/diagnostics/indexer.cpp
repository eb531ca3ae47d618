/*
 * Delivers journaled diagnostics to the log index in batches and keeps a cursor on disk so that a
 * later pass resumes where the last one ended. A pass loads the cursor, reads the page after it,
 * sends the readable records and only then saves the new cursor. A cursor that cannot be used
 * reads as 0, so the pass starts again from the beginning.
 */
#include "diagnostics/indexer.h"

#include <algorithm>
#include <optional>
#include <string>

#include "core/files.h"
#include "core/json.h"

namespace orvex::diagnostics {

namespace {

// The sequence of a cursor document, or nullopt when the value is not a cursor.
std::optional<std::int64_t> cursor_sequence(const nlohmann::json& value) {
  const nlohmann::json *schema = nullptr, *sequence = nullptr, *updated_at = nullptr;
  if (value.is_object()) {
    auto find = [&](const char* key) -> const nlohmann::json* {
      auto it = value.find(key);
      return it == value.end() ? nullptr : &*it;
    };
    schema = find("schema");
    sequence = find("sequence");
    updated_at = find("updatedAt");
  } else if (value.is_array() && value.size() == 3) {
    schema = &value[0];
    sequence = &value[1];
    updated_at = &value[2];
  }
  if (!schema || !sequence || !updated_at) return std::nullopt;
  if (!schema->is_string() || !updated_at->is_string() || !sequence->is_number_integer()) return std::nullopt;
  // The unsigned form can hold 9223372036854775808 and above, which get<std::int64_t> would turn
  // into a negative number.
  if (sequence->is_number_unsigned() && sequence->get<std::uint64_t>() > INT64_MAX) return std::nullopt;
  if (schema->get_ref<const std::string&>() != kIndexCursorSchema) return std::nullopt;
  return sequence->get<std::int64_t>();
}

}  // namespace

std::int64_t Indexer::load_cursor() const {
  try {
    std::optional<std::string> text = read_file_if_exists(cursor_path());
    if (!text) return 0;
    std::optional<nlohmann::json> value = json::try_parse_value(*text);
    if (!value) return 0;
    std::optional<std::int64_t> sequence = cursor_sequence(*value);
    return sequence && *sequence >= 0 ? *sequence : 0;
  } catch (...) {
    return 0;
  }
}

void Indexer::save_cursor(std::int64_t sequence) const noexcept {
  try {
    std::error_code ignored;
    std::filesystem::create_directories(root_, ignored);
    nlohmann::ordered_json cursor = nlohmann::ordered_json::object();
    cursor["schema"] = kIndexCursorSchema;
    cursor["sequence"] = sequence;
    cursor["updatedAt"] = time::now_rfc3339();
    write_file_atomic(cursor_path(), json::dump_compact(cursor));
  } catch (...) {
    // A cursor that cannot be saved only makes the indexer send some diagnostics again.
  }
}

IndexPass Indexer::index_once(const VictoriaLogsClient& client) const {
  const std::int64_t cursor = load_cursor();
  DiagnosticPage page = store_.page_after(cursor, kIndexBatch);
  // Zero marks a page without rows. A page whose rows were all unreadable has no records but still
  // a last sequence, and must go on so that the cursor moves past them.
  if (page.last_sequence == 0) return IndexPass{0, cursor, 0};

  if (!page.records.empty()) {
    std::string body;
    for (const DiagnosticRecord& record : page.records) {
      // Compact JSON escapes line breaks inside strings, so the newline added below ends exactly
      // one record.
      body += json::dump_compact(record.event.to_index_line(record.sequence));
      body += '\n';
    }
    client.insert(std::move(body));
  }
  // Must follow insert: when that throws, the cursor stays and the same rows are read next time. A
  // process that ends between the two steps sends the batch twice rather than losing it.
  save_cursor(page.last_sequence);

  std::int64_t lag = 0;
  try {
    // With the head at 1200 and the last row read at 500 the lag is 700.
    lag = std::max<std::int64_t>(0, store_.head_sequence() - page.last_sequence);
  } catch (...) {
    lag = 0;
  }
  return IndexPass{page.records.size(), page.last_sequence, lag};
}

}  // namespace orvex::diagnostics
