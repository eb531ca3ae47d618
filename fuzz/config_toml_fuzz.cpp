// config.toml: a document that reads is written back by format_toml into text that reads as the
// same document; a file that does not read is refused with "Read" or "Invalid TOML in", and the
// settings derived from a document (the API key variable, the env file path) never fail otherwise.
#include <string>

#include "config/config_file.h"
#include "core/error.h"
#include "fuzz_check.h"

namespace {

using orvex::Error;
namespace config = orvex::config;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path path = fuzz::scratch_folder() / "config.toml";
  fuzz::write_file(path, std::string_view(reinterpret_cast<const char*>(data), size));
  toml::table document;
  try {
    document = config::read_toml(path);
  } catch (const Error& e) {
    const std::string& m = e.message();
    FUZZ_CHECK(m.rfind("Read ", 0) == 0 || m.rfind("Invalid TOML in ", 0) == 0, e.chain());
    return 0;
  }
  std::string written = config::format_toml(document);
  fuzz::write_file(path, written);
  try {
    toml::table again = config::read_toml(path);
    FUZZ_CHECK(again == document, written);
    FUZZ_CHECK(config::format_toml(again) == written, written);
  } catch (const Error& e) {
    FUZZ_CHECK(false, e.chain() + "\n" + written);
  }
  config::api_key_env_name(document);
  try {
    config::env_file_path(document, path);
  } catch (const Error& e) {
    FUZZ_CHECK(e.message() == "env file path is required", e.chain());
  }
  return 0;
}
