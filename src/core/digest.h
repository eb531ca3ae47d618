// SHA-256 digests, HMAC-SHA256 and hexadecimal text, as the application records and compares
// them: digests are written as lower-case hex, optionally tagged "sha256:", and files are digested
// as a stream. Secrets are compared with constant_time_equal. Base64 lives in core/base64.h
// (included here for convenience).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/base64.h"

namespace orvex {

inline constexpr std::string_view kSha256Prefix = "sha256:";

/// An incremental SHA-256. Not thread-safe; one object per digest.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  /// Feeds a file's contents, read in 64 KiB pieces. The file is opened as open_outside_file
  /// does (never waiting on it; only a regular file). Returns how many bytes it fed. Throws
  /// Error when it cannot be read.
  std::uint64_t update_file(const std::filesystem::path& path);
  /// The 32-byte digest. The object cannot be updated afterwards.
  std::string finish();
  /// The digest as 64 lower-case hex digits.
  std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// The 32 raw bytes of the SHA-256 of `bytes`.
std::string sha256(std::string_view bytes);
/// SHA-256 of `bytes` as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);
/// "sha256:" followed by sha256_hex(bytes).
std::string sha256_prefixed(std::string_view bytes);

/// SHA-256 of a file's contents, read in 64 KiB pieces. Throws Error when it cannot be read.
std::string sha256_file_hex(const std::filesystem::path& path);
std::string sha256_file_prefixed(const std::filesystem::path& path);

/// True when `text` is exactly 64 lower-case hex digits.
bool is_sha256_hex(std::string_view text);

/// HMAC-SHA256 of `message` under `key`: 32 raw bytes, or 64 lower-case hex digits.
std::string hmac_sha256(std::string_view key, std::string_view message);
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

/// `bytes` as lower-case hex, two digits per byte.
std::string hex_encode(std::string_view bytes);
/// The bytes of an even-length hex text (either case). Throws Error on any other character.
std::string hex_decode(std::string_view hex);

/// Compares two secrets in time that depends only on their lengths, not on their contents.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace orvex
