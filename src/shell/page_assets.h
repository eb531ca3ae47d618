// The page's files as the program carries them: each file compressed as one Brotli stream and
// looked up by its path from the site root ("/index.html"), beside the hashes of the page's
// scripts that complete the content security policy. The table is generated at build time from
// the page's build output and is constant for the life of the process; it is safe to read from
// any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::shell {

/// One source of the content security policy computed from a file's bytes.
struct CspHash {
  enum class Kind { Script, Style };
  Kind kind = Kind::Script;
  /// The quoted source text, for example "'sha256-...='".
  std::string_view value;
};

/// One compiled-in file: its key and its bytes as one Brotli stream.
struct PageFile {
  std::string_view key;
  std::string_view brotli;
};

/// The hashes of one HTML document's own inline scripts and styles.
struct DocumentHashes {
  std::string_view key;
  std::span<const CspHash> hashes;
};

class PageAssetTable {
 public:
  PageAssetTable() = default;
  PageAssetTable(std::span<const PageFile> files, std::span<const CspHash> script_hashes,
                 std::span<const DocumentHashes> documents)
      : files_(files), script_hashes_(script_hashes), documents_(documents) {}

  /// The decompressed bytes of the file with exactly this key, decoded afresh at every call;
  /// nothing when the key is absent or its stream does not decode.
  std::optional<std::string> get(std::string_view key) const;

  /// The hashes that apply to an HTML document: the page's script hashes, then the document's own.
  std::vector<CspHash> hashes_for(std::string_view document_key) const;

  std::span<const PageFile> files() const { return files_; }
  std::span<const CspHash> script_hashes() const { return script_hashes_; }

 private:
  std::span<const PageFile> files_;
  std::span<const CspHash> script_hashes_;
  std::span<const DocumentHashes> documents_;
};

/// Decodes one whole Brotli stream; nothing when the stream is corrupt or ends early.
std::optional<std::string> brotli_decode(std::string_view compressed);

}  // namespace orvex::shell
