/*
 * Takes a trace search from JSON to SQL and gives its results a stable identity. parse_query reads
 * the JSON through nested record specs into a TraceQuery, and compile turns that into one
 * statement with a matching list of values; nothing here runs it. written_form goes the other way,
 * back to JSON, and result_digest hashes that JSON with the result ids so that snapshot_id can
 * shorten the hash to a name. The specs and the written form use the same key spellings, so a
 * filter has to be added to both, and to add_filters.
 */
#include "data/trace_query.h"

#include <algorithm>

#include "core/digest.h"
#include "core/error.h"
#include "core/json.h"
#include "core/json_reader.h"
#include "core/text.h"

namespace orvex::data {

namespace {

// ---- decoding ---------------------------------------------------------------------------------

const json::RecordSpec<RangeF64>& range_spec() {
  // clang-format off
  static const json::RecordSpec<RangeF64> spec = json::RecordSpec<RangeF64>("RangeF64")
      .defaulted("gte", &RangeF64::gte)
      .defaulted("lte", &RangeF64::lte)
      .refuse_unknown();
  // clang-format on
  return spec;
}

const json::RecordSpec<TimeRange>& time_range_spec() {
  // clang-format off
  static const json::RecordSpec<TimeRange> spec = json::RecordSpec<TimeRange>("TimeRange")
      .defaulted("after", &TimeRange::after)
      .defaulted("before", &TimeRange::before)
      .refuse_unknown();
  // clang-format on
  return spec;
}

// The sort field is registered with field() where the other members use defaulted(): a sort key
// without a column means nothing, while an absent direction has the struct's "desc" to fall back
// on.
const json::RecordSpec<TraceOrder>& order_spec() {
  // clang-format off
  static const json::RecordSpec<TraceOrder> spec = json::RecordSpec<TraceOrder>("TraceOrder")
      .field("field", &TraceOrder::field)
      .defaulted("direction", &TraceOrder::direction)
      .refuse_unknown();
  // clang-format on
  return spec;
}

// The nested specs are function-local statics built on first call, so the range specs exist by the
// time this one refers to them, whatever the order of static initialization.
const json::RecordSpec<TraceWhere>& where_spec() {
  using R = TraceWhere;
  // clang-format off
  static const json::RecordSpec<R> spec = json::RecordSpec<R>("TraceWhere")
      .defaulted("traceDigests", &R::trace_digests)
      .defaulted("model", &R::model)
      .defaulted("provider", &R::provider)
      .defaulted("harness", &R::harness)
      .defaulted("benchmark", &R::benchmark)
      .defaulted("taskId", &R::task_id)
      .defaulted("lifecycleStatus", &R::lifecycle_status)
      .defaulted("captureStatus", &R::capture_status)
      .defaulted("hasEvidence", &R::has_evidence)
      .defaulted("hasMedia", &R::has_media)
      .defaulted("reward", &R::reward, range_spec())
      .defaulted("started", &R::started, time_range_spec())
      .refuse_unknown();
  // clang-format on
  return spec;
}

const json::RecordSpec<TraceQuery>& query_spec() {
  using R = TraceQuery;
  // clang-format off
  static const json::RecordSpec<R> spec = json::RecordSpec<R>("TraceQuery")
      .defaulted("text", &R::text)
      .defaulted("where", &R::where, where_spec())
      .defaulted("orderBy", &R::order_by, order_spec())
      .defaulted("limit", &R::limit)
      .refuse_unknown();
  // clang-format on
  return spec;
}

// ---- compilation ------------------------------------------------------------------------------

constexpr std::string_view kSelect =
    "SELECT trace_digest, model, provider, benchmark, task_id, lifecycle_status, capture_status, reward, "
    "cost_usd, event_count, tool_call_count, error_count, duration_ms, started_at, has_media, has_evidence "
    "FROM trace_index";

// The only column names that sorting may put into the statement.
constexpr std::string_view kOrderable[] = {"reward",      "cost_usd",        "started_at", "duration_ms",
                                           "event_count", "tool_call_count", "error_count"};

// Counted in Unicode scalars, not bytes. The error text in compile spells the number out, so both
// change together.
constexpr std::size_t kMaxTextChars = 200;

// Collects conditions and their values in step. Placeholders are plain "?", matched by position,
// so the nth value belongs to the nth "?" of the joined conditions; adding one without the other
// shifts every later binding.
struct Builder {
  std::vector<std::string> conditions;
  std::vector<SqlValue> params;

  // Values {"a", "b"} for model give "model IN (?, ?)" and two parameters. An empty list returns
  // early, since it means no filter rather than no match.
  void in_list(std::string_view column, const std::vector<std::string>& values) {
    if (values.empty()) return;
    std::string condition = std::string(column) + " IN (";
    for (std::size_t i = 0; i < values.size(); ++i) {
      condition += i == 0 ? "?" : ", ?";
      params.emplace_back(values[i]);
    }
    conditions.push_back(condition + ")");
  }
  // The first argument enters the statement as it stands, so callers pass fixed literals and put
  // query data in the value.
  void compare(std::string_view column_and_operator, SqlValue value) {
    conditions.push_back(std::string(column_and_operator) + " ?");
    params.push_back(std::move(value));
  }
};

void add_filters(Builder& b, const TraceWhere& w) {
  b.in_list("trace_digest", w.trace_digests);
  b.in_list("model", w.model);
  b.in_list("provider", w.provider);
  b.in_list("harness", w.harness);
  b.in_list("benchmark", w.benchmark);
  b.in_list("task_id", w.task_id);
  b.in_list("lifecycle_status", w.lifecycle_status);
  b.in_list("capture_status", w.capture_status);
  // The optional is tested first, then its value: false asks for rows with 0, while an absent flag
  // asks nothing.
  if (w.has_evidence) b.compare("has_evidence =", std::int64_t{*w.has_evidence ? 1 : 0});
  if (w.has_media) b.compare("has_media =", std::int64_t{*w.has_media ? 1 : 0});
  // The two bounds are independent conditions. With either one set, rows whose reward is NULL drop
  // out, because a SQL comparison with NULL is not true.
  if (w.reward) {
    if (w.reward->gte) b.compare("reward >=", *w.reward->gte);
    if (w.reward->lte) b.compare("reward <=", *w.reward->lte);
  }
  if (w.started) {
    if (w.started->after) b.compare("started_at >=", *w.started->after);
    if (w.started->before) b.compare("started_at <=", *w.started->before);
  }
}

// Returns the matched entry of kOrderable, not the caller's string, which keeps query text out of
// ORDER BY. The field must match exactly, but the direction ignores ASCII case: "Desc" gives "
// DESC".
std::string sort_term(const TraceOrder& order) {
  const std::string_view* column = std::find(std::begin(kOrderable), std::end(kOrderable), order.field);
  if (column == std::end(kOrderable)) throw Error("`" + order.field + "` is not an orderable trace field");
  std::string direction = ascii_lower(order.direction);
  if (direction != "asc" && direction != "desc") throw Error("`" + direction + "` is not a sort direction");
  return std::string(*column) + (direction == "asc" ? " ASC" : " DESC");
}

// ---- written form -----------------------------------------------------------------------------

void put_list(nlohmann::json& out, const char* key, const std::vector<std::string>& values) {
  if (!values.empty()) out[key] = values;
}

// A range that is present without bounds is written as an empty object. It adds no condition to
// the SQL, yet its written form, and so its digest, differs from that of a query without the
// range.
nlohmann::json written_where(const TraceWhere& w) {
  nlohmann::json out = nlohmann::json::object();
  put_list(out, "traceDigests", w.trace_digests);
  put_list(out, "model", w.model);
  put_list(out, "provider", w.provider);
  put_list(out, "harness", w.harness);
  put_list(out, "benchmark", w.benchmark);
  put_list(out, "taskId", w.task_id);
  put_list(out, "lifecycleStatus", w.lifecycle_status);
  put_list(out, "captureStatus", w.capture_status);
  if (w.has_evidence) out["hasEvidence"] = *w.has_evidence;
  if (w.has_media) out["hasMedia"] = *w.has_media;
  if (w.reward) {
    nlohmann::json range = nlohmann::json::object();
    if (w.reward->gte) range["gte"] = *w.reward->gte;
    if (w.reward->lte) range["lte"] = *w.reward->lte;
    out["reward"] = std::move(range);
  }
  if (w.started) {
    nlohmann::json range = nlohmann::json::object();
    if (w.started->after) range["after"] = *w.started->after;
    if (w.started->before) range["before"] = *w.started->before;
    out["started"] = std::move(range);
  }
  return out;
}

}  // namespace

TraceQuery parse_query(const nlohmann::json& value) {
  try {
    return query_spec().read(value);
  } catch (Error& e) {
    throw std::move(e).context("query rejected");
  }
}

// A limit of 0 or -5 becomes 1, and 5000 becomes 200.
std::int64_t TraceQuery::effective_limit() const {
  return std::clamp<std::int64_t>(limit.value_or(kTraceQueryMaxRows), 1, kTraceQueryMaxRows);
}

// Text " foo ", model {"a"} and limit 500 compile to "WHERE search_text LIKE ? AND model IN (?)
// ORDER BY started_at DESC, trace_digest ASC LIMIT ?" with the values "%foo%", "a" and 200.
CompiledQuery TraceQuery::compile() const {
  Builder b;
  if (text) {
    // Trimming comes before the count, so surrounding blanks do not use up the limit, and text
    // made only of blanks adds no condition instead of a bare "%%".
    std::string_view stripped = trim(*text);
    if (scalar_count(stripped) > kMaxTextChars) throw Error("text search is limited to 200 characters");
    if (!stripped.empty()) b.compare("search_text LIKE", "%" + std::string(stripped) + "%");
  }
  if (where) add_filters(b, *where);

  std::vector<std::string> terms;
  for (const TraceOrder& order : order_by) terms.push_back(sort_term(order));
  if (terms.empty()) terms.emplace_back("started_at DESC");
  // Rows that tie on the earlier keys are ordered by digest, so the LIMIT does not cut among them
  // arbitrarily and a repeated query keeps its result order, which result_digest depends on.
  terms.emplace_back("trace_digest ASC");

  CompiledQuery out;
  out.sql = std::string(kSelect);
  for (std::size_t i = 0; i < b.conditions.size(); ++i) out.sql += (i == 0 ? " WHERE " : " AND ") + b.conditions[i];
  for (std::size_t i = 0; i < terms.size(); ++i) out.sql += (i == 0 ? " ORDER BY " : ", ") + terms[i];
  out.sql += " LIMIT ?";
  out.limit = effective_limit();
  out.params = std::move(b.params);
  // Appended after the collected values are moved in, because "LIMIT ?" is the last placeholder.
  out.params.emplace_back(out.limit);
  return out;
}

nlohmann::json TraceQuery::written_form() const {
  nlohmann::json out = nlohmann::json::object();
  if (text) out["text"] = *text;
  if (where) out["where"] = written_where(*where);
  if (!order_by.empty()) {
    nlohmann::json orders = nlohmann::json::array();
    for (const TraceOrder& o : order_by) orders.push_back({{"direction", o.direction}, {"field", o.field}});
    out["orderBy"] = std::move(orders);
  }
  if (limit) out["limit"] = *limit;
  return out;
}

// The order of the ids counts: the same ids in another order give another digest.
std::string result_digest(const nlohmann::json& written_form, const std::vector<std::string>& result_ids) {
  Sha256 hash;
  hash.update(kTraceQueryResultSchema);
  hash.update(json::canonical(written_form, false));
  for (const std::string& id : result_ids) {
    // The separator keeps {"ab", "c"} and {"a", "bc"} apart. The explicit length is needed, as a
    // view made from the literal alone would be empty.
    hash.update(std::string_view("\0", 1));
    hash.update(id);
  }
  return std::string(kSha256Prefix) + hash.finish_hex();
}

// A digest shorter than 32 characters is used whole, since substr stops at the end.
std::string snapshot_id(std::string_view result_digest) {
  std::string_view rest = result_digest;
  while (rest.starts_with(kSha256Prefix)) rest.remove_prefix(kSha256Prefix.size());
  return "trace_query_" + std::string(rest.substr(0, 32));
}

}  // namespace orvex::data
