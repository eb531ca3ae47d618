// The stored bindings backfill: visuals written before the canonical bindings envelope may still
// hold an older shape in visuals.bindings_json. Every opening of CoreRuntime runs this once, on a
// connection of its own, after the migrations and before any service exists: each row whose text
// does not begin with the canonical envelope's opening is canonicalized; an upgraded row gets the
// envelope in visuals and in its current revision (with a fresh bindings digest) and a note
// "bindingsUpgrade" in its metadata. The two writes of a row are one transaction. Rows that cannot
// be read as bindings are reported and left alone (and met again at the next opening).
//
// Reports go to `log` (standard error in the application), one line per event, each beginning
// "orvex-desktop: ". No event is journaled. Runs on the calling thread.
#pragma once

#include <cstdint>
#include <iosfwd>

#include "storage/sqlite.h"

namespace orvex::visuals {

struct BackfillResult {
  std::uint64_t scanned = 0;   ///< rows selected
  std::uint64_t upgraded = 0;  ///< rows rewritten
  std::uint64_t refused = 0;   ///< rows whose bindings do not parse or cannot be canonicalized
  bool operator==(const BackfillResult&) const = default;
};

/// Canonicalizes the stored bindings on `conn`. Throws an Error whose outer message names the
/// failed step ("prepare visual bindings backfill scan", "scan visual bindings", "read visual
/// bindings", "serialize canonical bindings", "serialize visual metadata", "write canonical
/// visual bindings", "re-stamp canonical revision digest"); rows upgraded before it stay upgraded.
BackfillResult canonicalize_persisted_bindings(storage::Connection& conn, std::ostream& log);

}  // namespace orvex::visuals
