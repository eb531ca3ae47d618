/*
 * Keeps diagnostics as rows of the shared events table and turns those rows back into records.
 * Appending and paging go through the storage journal, while search and load_by_sequences build
 * their own SQL and pass it to run_records. In compile_sql the statement text and the parameter
 * list grow together, because a placeholder's number is its parameter's place in the list.
 * group_by_code works on records already loaded and touches no database.
 */
#include "diagnostics/store.h"

#include <map>
#include <utility>

#include "core/json.h"
#include "storage/journal.h"

namespace orvex::diagnostics {

namespace {

// The kind as SQL text, written into statements rather than bound.
#define ORVEX_DIAGNOSTIC_KIND "'diagnostic.event'"

// SQLite numbers its parameters from 1, so `position` is 1-based: 3 gives "?3".
std::string placeholder(std::size_t position) { return "?" + std::to_string(position); }

// now - span as RFC 3339 text, the same form validation gives timestamps, so that comparing the
// texts compares the times.
std::string moment_before(time::Instant now, std::chrono::seconds span) {
  // The subtraction moves whole seconds; the nanoseconds of `now` carry over unchanged.
  return time::format_rfc3339(time::Instant{now.seconds - span.count(), now.nanos});
}

// Keeps placeholder numbers and parameter positions in step: the number is the list's size after
// the push, so the first value gets ?1. Text made from these placeholders fits the list only while
// nothing in it is reordered or removed.
class SqlBuilder {
 public:
  // Adds a parameter and returns its placeholder.
  std::string add(SqlParam param) {
    params_.push_back(std::move(param));
    return placeholder(params_.size());
  }
  std::vector<SqlParam>& params() { return params_; }

 private:
  std::vector<SqlParam> params_;
};

// run_records rebuilds an event from the payload alone, so whatever a reader needs must be in
// to_payload(). The copy of the timestamp in created_at is what the search window and trim
// compare.
storage::EventAppend journal_form(const DiagnosticEvent& event) {
  storage::EventAppend append;
  append.event_id = event.event_id;
  append.created_at = event.timestamp;
  append.source = storage::EventSource::System;
  append.kind = std::string(kDiagnosticKind);
  append.payload = event.to_payload();
  append.command_id = event.correlation.command_id;
  return append;
}

}  // namespace

// For example, a `since` of one hour, components a and b and a limit of 50, with nothing else set,
// give created_at >= ?1, IN (?2,?3) and LIMIT ?4.
CompiledSql compile_sql(const DiagnosticQuery& query, time::Instant now) {
  SqlBuilder builder;
  std::vector<std::string> conditions{"kind = " ORVEX_DIAGNOSTIC_KIND};
  conditions.push_back("created_at >= " + builder.add(moment_before(now, query.since)));
  if (query.until) conditions.push_back("created_at < " + builder.add(moment_before(now, *query.until)));
  // Strictly below the cursor, so passing the last sequence of one page gives the next older page
  // without repeating that row.
  if (query.cursor) conditions.push_back("sequence < " + builder.add(*query.cursor));

  // An empty list adds no condition and so leaves the field unrestricted. The field name is
  // spliced into the SQL text, so pass fixed names here; the values are bound.
  auto list_condition = [&](std::string_view field, const std::vector<std::string>& values) {
    if (values.empty()) return;
    std::string placeholders;
    for (const std::string& value : values) {
      if (!placeholders.empty()) placeholders += ',';
      placeholders += builder.add(value);
    }
    conditions.push_back("json_extract(payload_json, '$." + std::string(field) + "') IN (" + placeholders + ")");
  };
  std::vector<std::string> severities;
  for (Severity severity : query.severities) severities.emplace_back(severity_text(severity));
  list_condition("component", query.components);
  list_condition("severity", severities);
  list_condition("code", query.codes);
  list_condition("event", query.events);

  // Each id that is set adds its own condition, and all conditions are joined by AND, so a row
  // must match every one.
  for (std::string_view key : Correlation::kIdentityKeys) {
    if (std::optional<std::string> value = query.correlation.get(key)) {
      conditions.push_back("json_extract(payload_json, '$." + std::string(key) + "') = " +
                           builder.add(std::move(*value)));
    }
  }
  // Added after all the conditions, so it takes the highest number, matching its place at the end
  // of the text.
  std::string limit = builder.add(static_cast<std::int64_t>(query.limit));

  CompiledSql out;
  out.sql = "SELECT sequence, payload_json FROM events\nWHERE ";
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    if (i > 0) out.sql += " AND ";
    out.sql += conditions[i];
  }
  out.sql += "\nORDER BY sequence DESC\nLIMIT " + limit;
  out.params = std::move(builder.params());
  return out;
}

std::vector<DiagnosticRecord> run_records(storage::Connection& conn, std::string_view sql,
                                          const std::vector<SqlParam>& params) {
  storage::Statement stmt = conn.prepare(sql);
  for (std::size_t i = 0; i < params.size(); ++i) {
    // Bind indexes start at 1, hence i + 1; visit picks the bind call for text or for an integer.
    std::visit([&](const auto& value) { stmt.bind(static_cast<int>(i + 1), value); }, params[i]);
  }
  std::vector<DiagnosticRecord> out;
  while (stmt.step()) {
    std::int64_t sequence = stmt.column_int64(0);
    std::optional<nlohmann::json> payload = json::try_parse_value(stmt.column_text(1));
    // A skipped row has already counted towards the statement's LIMIT, so a search may return
    // fewer records than its limit while older matches remain.
    if (!payload) continue;
    std::optional<DiagnosticEvent> event = DiagnosticEvent::from_payload(*payload);
    if (!event) continue;
    out.push_back(DiagnosticRecord{std::move(*event), sequence});
  }
  return out;
}

nlohmann::json group_by_code(const std::vector<DiagnosticRecord>& records) {
  struct Group {
    std::size_t count = 0;
    Severity severity = Severity::debug;
    const DiagnosticEvent* first = nullptr;
    std::string_view first_seen;
  };
  // The keys, first_seen and the `first` pointers all refer into `records`, which must stay
  // unchanged until the JSON is built.
  std::map<std::string_view, Group> groups;
  // The map iterates in code order, so this list remembers the order of first appearance for the
  // output.
  std::vector<std::string_view> order;
  for (const DiagnosticRecord& record : records) {
    const DiagnosticEvent& event = record.event;
    auto [it, created] = groups.try_emplace(event.code);
    Group& group = it->second;
    if (created) {
      group.severity = event.severity;
      // With records newest first, as search returns them, the message comes from the newest event
      // of the code, while first_seen moves back to the earliest.
      group.first = &event;
      group.first_seen = event.timestamp;
      order.push_back(event.code);
    }
    ++group.count;
    // Compares by the enumerators' order, so reordering Severity changes which one a group
    // reports.
    if (event.severity > group.severity) group.severity = event.severity;
    if (event.timestamp < group.first_seen) group.first_seen = event.timestamp;
  }
  nlohmann::json out = nlohmann::json::array();
  for (std::string_view code : order) {
    const Group& group = groups.at(code);
    out.push_back({{"code", code},
                   {"count", group.count},
                   {"severity", severity_text(group.severity)},
                   {"component", group.first->component},
                   {"message", group.first->message},
                   {"first_seen", group.first_seen}});
  }
  return out;
}

std::vector<DiagnosticRecord> DiagnosticStore::append_batch(std::vector<DiagnosticEvent> events) const {
  if (events.empty()) return {};
  std::vector<storage::EventAppend> appends;
  appends.reserve(events.size());
  // The rows are built before the loop below moves the events into the records.
  for (const DiagnosticEvent& event : events) appends.push_back(journal_form(event));
  std::vector<storage::AppEvent> stored = storage::EventJournal(database_).append_batch(appends);
  std::vector<DiagnosticRecord> out;
  out.reserve(events.size());
  // Pairs by position: stored[i] is taken as the row of events[i]. The second bound keeps the
  // index inside `stored` if it is the shorter list.
  for (std::size_t i = 0; i < events.size() && i < stored.size(); ++i) {
    out.push_back(DiagnosticRecord{std::move(events[i]), stored[i].sequence});
  }
  return out;
}

std::int64_t DiagnosticStore::head_sequence() const {
  return database_.run([](storage::Connection& conn) {
    // MAX over no rows is NULL, which COALESCE turns into 0.
    return conn.query_value<std::int64_t>("SELECT COALESCE(MAX(sequence), 0) FROM events WHERE kind = " ORVEX_DIAGNOSTIC_KIND);
  });
}

JournalSummary DiagnosticStore::summary() const {
  return database_.run([](storage::Connection& conn) {
    storage::Statement stmt =
        conn.prepare("SELECT COUNT(*), MIN(created_at) FROM events WHERE kind = " ORVEX_DIAGNOSTIC_KIND);
    JournalSummary out;
    if (stmt.step()) {
      out.count = stmt.column_int64(0);
      // MIN over no rows is NULL, so reading it as an optional leaves `oldest` absent.
      out.oldest = stmt.column<std::optional<std::string>>(1);
    }
    return out;
  });
}

std::vector<DiagnosticRecord> DiagnosticStore::records_after(std::int64_t after, std::int64_t limit) const {
  // Drops last_sequence, so an empty result can also mean a page of unreadable rows; use
  // page_after to walk the journal.
  return page_after(after, limit).records;
}

DiagnosticPage DiagnosticStore::page_after(std::int64_t after, std::int64_t limit) const {
  std::vector<storage::AppEvent> events =
      storage::EventJournal(database_).events_of_kinds_after(after, {std::string(kDiagnosticKind)}, limit);
  DiagnosticPage out;
  out.records.reserve(events.size());
  for (storage::AppEvent& row : events) {
    // Set before the payload is read, so an unreadable row still moves the reader on. With rows 5,
    // 6 and 7, where 7 is unreadable, two records come back and last_sequence is 7.
    out.last_sequence = row.sequence;
    if (std::optional<DiagnosticEvent> event = DiagnosticEvent::from_payload(row.payload)) {
      out.records.push_back(DiagnosticRecord{std::move(*event), row.sequence});
    }
  }
  return out;
}

std::vector<DiagnosticRecord> DiagnosticStore::load_by_sequences(const std::vector<std::int64_t>& sequences) const {
  if (sequences.empty()) return {};
  // The kind condition drops sequences that belong to other rows of the table. A sequence listed
  // twice still gives one record, since IN only tests membership.
  std::string sql = "SELECT sequence, payload_json FROM events\nWHERE kind = " ORVEX_DIAGNOSTIC_KIND " AND sequence IN (";
  std::vector<SqlParam> params;
  params.reserve(sequences.size());
  for (std::int64_t sequence : sequences) {
    if (!params.empty()) sql += ',';
    params.emplace_back(sequence);
    sql += placeholder(params.size());
  }
  sql += ")\nORDER BY sequence DESC";
  return database_.run([&](storage::Connection& conn) { return run_records(conn, sql, params); });
}

std::vector<DiagnosticRecord> DiagnosticStore::search(const DiagnosticQuery& query, time::Instant now) const {
  CompiledSql compiled = compile_sql(query, now);
  return database_.run([&](storage::Connection& conn) { return run_records(conn, compiled.sql, compiled.params); });
}

std::int64_t DiagnosticStore::trim(std::chrono::seconds max_age, std::int64_t max_rows, time::Instant now) const {
  const std::string cutoff = moment_before(now, max_age);
  return database_.run([&](storage::Connection& conn) {
    std::int64_t deleted =
        conn.execute("DELETE FROM events WHERE kind = " ORVEX_DIAGNOSTIC_KIND " AND created_at < ?1", cutoff);
    // The subquery finds the newest row that no longer fits. With max_rows 3 and sequences 21, 20,
    // 15, 12 and 10, OFFSET 3 lands on 12, so 12 and 10 go. With 3 rows or fewer it yields NULL,
    // the comparison is not true and nothing is deleted. It counts rows rather than subtracting
    // from the newest sequence, because other kinds share the table and leave gaps.
    deleted += conn.execute(
        "DELETE FROM events WHERE kind = " ORVEX_DIAGNOSTIC_KIND " AND sequence <= (\n"
        "SELECT sequence FROM events\n"
        "WHERE kind = " ORVEX_DIAGNOSTIC_KIND "\n"
        "ORDER BY sequence DESC\n"
        "LIMIT 1 OFFSET ?1\n"
        ")",
        max_rows);
    return deleted;
  });
}

}  // namespace orvex::diagnostics

#undef ORVEX_DIAGNOSTIC_KIND
