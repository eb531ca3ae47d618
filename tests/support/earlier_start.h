// What an earlier start of the application left running, as a later start finds it: children
// that carry a mark with another start's token, recorded by an application process that is gone.
#pragma once

#include <string>
#include <string_view>

#include "core/process_records.h"

namespace orvex::test {

/// The mark an earlier start gave its children of owner `owner`: "{owner}:{another token}".
std::string earlier_mark(std::string_view owner);

/// Options that start a child as that earlier start did: carrying `mark` (set directly, not
/// through SpawnOptions::mark_owner, which gives this start's token).
SpawnOptions started_earlier(const std::string& mark);

/// The record of `child` as the earlier start wrote it: its mark `mark`, its recorder a process
/// that is gone.
ProcessRecord left_by_earlier_start(Child& child, const std::string& mark);

}  // namespace orvex::test
