/*
 * Keeps one process-wide atomic counter, so threads can count and compare changes without a lock.
 */
#include "plugins/phase_changes.h"

#include <atomic>

namespace orvex::plugins {

namespace {

std::atomic<std::uint64_t> changes{0};

}  // namespace

std::uint64_t phase_changes() { return changes.load(); }

void note_phase_change() { changes.fetch_add(1); }

}  // namespace orvex::plugins
