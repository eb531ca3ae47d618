// What a cloned repository, the agent or another program can put where the application expects
// a file it reads (a FIFO, a link to /dev/zero, a folder, a file far larger than any real one),
// and a way to run a read of it that fails a test instead of hanging it or taking the machine's
// memory when the read waits or reads without end.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace orvex::test {

enum class Planted { fifo, link_to_dev_zero, folder, oversized };

/// Every kind, for a table of cases.
const std::vector<Planted>& planted_kinds();
/// The kind's name in a test's messages ("a FIFO").
std::string planted_name(Planted kind);

/// Why a read of a file from outside refuses `kind` (after "failed to read {path}: "), with
/// `bound` the read's bound in bytes: "not a regular file (a FIFO)", "larger than {bound} bytes".
std::string planted_refusal(Planted kind, std::uint64_t bound);

/// Puts a `kind` at `path`, creating missing parent folders; an oversized file is `oversized_bytes`
/// long (sparse, so it costs no disk).
void plant(const std::filesystem::path& path, Planted kind, std::uint64_t oversized_bytes);

/// Runs `body` in a child process forked from this one and returns its report: what `body`
/// returned ("" for success, else what went wrong), "threw: {what}" for an exception, or "did
/// not finish within {n} s" when the child had to be killed at the deadline. The child's address
/// space is capped at about 1 GiB above the parent's, so a read without a bound fails there.
/// `body` must not use the test framework's assertions (they belong to the parent).
std::string run_in_child(const std::function<std::string()>& body,
                         std::chrono::seconds deadline = std::chrono::seconds(60));

}  // namespace orvex::test
