// The env file of secrets: what the writer accepts reads back exactly as written, and every
// other secret that read before still reads the same; what it refuses leaves the file as it was.
// Input: a name, a NUL, a value, a NUL, then the file's earlier content.
#include <map>
#include <optional>
#include <string>

#include "config/env_file.h"
#include "core/error.h"
#include "fuzz_check.h"

namespace {

using orvex::Error;
namespace config = orvex::config;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Parts parts(data, size);
  std::string name(parts.until('\0'));
  std::string value(parts.until('\0'));
  std::string before(parts.rest());
  const std::filesystem::path path = fuzz::scratch_folder() / ".env";
  fuzz::write_file(path, before);

  // The secrets readable now, by the name of each line.
  std::map<std::string, std::optional<std::string>> readable;
  std::string_view lines = before;
  while (!lines.empty() && readable.size() < 16) {
    std::string_view line = lines.substr(0, lines.find('\n'));
    lines.remove_prefix(std::min(lines.size(), line.size() + 1));
    if (auto assignment = config::parse_env_line(line)) {
      std::string key(assignment->key);
      if (key != name) readable[key] = config::read_env_value(path, key);
    }
  }

  try {
    config::write_env_secret(path, name, value);
  } catch (const Error& e) {
    FUZZ_CHECK(fuzz::read_file(path) == before, "a refused write changed the file: " + e.chain());
    return 0;
  }
  FUZZ_CHECK(config::read_env_value(path, name) == value, name + "=" + value + " reads back otherwise");
  for (const auto& [key, secret] : readable) {
    FUZZ_CHECK(config::read_env_value(path, key) == secret, "the write changed " + key);
  }
  config::remove_env_secret(path, name);
  FUZZ_CHECK(!config::read_env_value(path, name), "still readable after removal: " + name);
  for (const auto& [key, secret] : readable) {
    FUZZ_CHECK(config::read_env_value(path, key) == secret, "the removal changed " + key);
  }
  return 0;
}
