// Test fixtures for the trace store: ZIP archives written with libzip, and a fake trace tool
// (a shell script registered as a development build under a temporary home folder) that speaks
// the tool's command lines and answers from files the test writes beside it.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "data/trace_tool.h"

namespace orvex::test {

/// Writes a ZIP archive holding `entries` (name to bytes, deflated) and returns its bytes.
std::string write_zip(const std::filesystem::path& path, const std::map<std::string, std::string>& entries);

/// Writes a ZIP archive with the one stored (uncompressed) entry `name`, whose headers declare
/// only the first `declared` bytes of `bytes` (size and checksum), as a forged archive would.
void write_lying_zip(const std::filesystem::path& path, const std::string& name, const std::string& bytes,
                     std::uint32_t declared);

/// A digest made of one repeated hex digit: "sha256:" + 64 times `digit`.
std::string digest_of(char digit);

/// The fake trace tool. Its behaviour, by files in dir():
///   inspect-input IN --archive-output OUT: copies bundle.zip to OUT when present (or, when
///     planted_archive holds fifo, zero or folder, puts a FIFO, a link to /dev/zero or a folder
///     there), writes
///     stderr.txt to standard error, sleeps `sleep` seconds, prints inspection.json and exits
///     with the code in `status` (0 without it);
///   extract ARCHIVE DIR: exits with extract_status when present, else creates DIR and writes
///     extract_stderr.txt to standard error;
///   project DIR --format KIND: copies projection.json into DIR (or plants DIR/projection.json
///     as planted_projection says, as above), makes DIR/link a link to the
///     fake's own folder when link_out exists, and prints receipt.json with @BUNDLE@ replaced
///     by DIR.
/// Every call is logged, one line of arguments each, in calls.log.
class FakeTraceTool {
 public:
  explicit FakeTraceTool(const std::filesystem::path& home);

  data::TraceToolSettings settings() const;
  const std::filesystem::path& dir() const { return dir_; }
  void put(const std::string& name, const std::string& bytes) const;
  std::vector<std::string> calls() const;

 private:
  std::filesystem::path home_;
  std::filesystem::path dir_;
};

/// The folders left under a staging root (none is expected after any operation).
std::vector<std::string> staging_leftovers(const std::filesystem::path& staging_root);

}  // namespace orvex::test
