// Immutable files addressed by the SHA-256 of their bytes, one folder per kind below the data
// root's store folder: root/kind/ab/abcdef... (the digest as 64 lowercase hex characters).
// Writing the same bytes twice stores them once; reading checks the bytes against the digest.
//
// All calls block the calling thread on file operations. No lock is taken: a file appears
// under its final name only by the rename of a complete, synced temporary file, and every
// writer uses a temporary name of its own, so concurrent writers and readers are safe. A writer
// holds an owner mark on its temporary file, so that what a killed writer left can be told from
// a write in progress and removed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvex::storage {

/// Throws "unsupported content store kind: {kind}" unless `kind` is one of blobs, previews,
/// traces, exports, trace_imports, report_bundles, artifact_bundles (exact, case-sensitive).
void validate_kind(std::string_view kind);

class ContentStore {
 public:
  explicit ContentStore(std::filesystem::path root) : root_(std::move(root)) {}

  const std::filesystem::path& root() const { return root_; }

  /// root/kind/prefix/digest, where the prefix is the digest's first two characters ("00" when
  /// the digest is shorter or its third byte falls inside a multi-byte character). Checks
  /// nothing and touches no file.
  std::filesystem::path path_for(std::string_view kind, std::string_view digest) const;

  /// Stores `bytes` under `kind` and returns their digest. A stored file that still matches
  /// the digest is kept as it is; a missing or damaged one is (re)written.
  std::string put_bytes(std::string_view kind, std::string_view bytes) const;

  /// The bytes stored under `kind` and `digest` (64 hex characters, either case), after
  /// checking that they still hash to the digest.
  std::string get_bytes(std::string_view kind, std::string_view digest) const;

  /// Stores the file at `source` under `kind`, reading it as a stream (memory stays bounded
  /// whatever its size), and returns its digest and size. Fails with `too_large` when the file
  /// holds more than `max_bytes`, without storing anything.
  struct PutFile {
    std::string digest;
    std::uint64_t size = 0;
  };
  PutFile put_file(std::string_view kind, const std::filesystem::path& source, std::uint64_t max_bytes,
                   const std::string& too_large) const;

  /// Removes the temporary files that writers killed mid-write left in the kind folders: only
  /// those whose writer no longer holds them. What cannot be removed stays for the next time.
  void remove_abandoned_writes() const;

 private:
  std::filesystem::path root_;
};

}  // namespace orvex::storage
