// A small page table built in memory for tests: each file compressed like the build does it,
// with the script hashes computed from the files.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "shell/page_assets.h"

namespace orvex::shell::test {

std::string brotli_compress(const std::string& bytes);

/// "'sha256-{Base64 of SHA-256}'" of the bytes.
std::string csp_hash(const std::string& bytes);

class FixturePage {
 public:
  /// Adds a file; a ".js" file also gets its script hash.
  FixturePage& add(std::string key, const std::string& bytes);
  /// Adds a file under `key` whose stored stream is not Brotli.
  FixturePage& add_corrupt(std::string key);
  /// The table over the files added so far (valid while this object lives and is not changed).
  const PageAssetTable& table();

 private:
  std::deque<std::string> texts_;
  std::vector<PageFile> files_;
  std::vector<CspHash> hashes_;
  std::vector<DocumentHashes> documents_;
  PageAssetTable table_;
};

}  // namespace orvex::shell::test
