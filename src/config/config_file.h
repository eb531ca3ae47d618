// The user's settings file, config.toml, in the state root unless an override names another
// file. Every reader reads it afresh (a missing file is an empty document) and every writer
// writes the whole document, atomically, so a crash leaves either the old or the new file.
// The tables in it belong to the settings that own them; this file only offers the common ground:
// where the file lies, reading and writing it, and how paths in it are written and expanded.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <toml++/toml.h>

namespace orvex::config {

inline constexpr const char* kConfigVariable = "ORVEX_DESKTOP_CONFIG";
inline constexpr const char* kVantelConfigVariable = "ORVEX_VANTEL_CONFIG";
/// The name of the backend API key when [vantel] names none.
inline constexpr const char* kDefaultApiKeyEnv = "ORVEX_API_KEY";

/// ORVEX_DESKTOP_CONFIG when set (the empty value included), else ORVEX_VANTEL_CONFIG when set,
/// else config.toml in the state root. Nothing is checked or created.
std::filesystem::path config_path();

/// The document at `path`; an empty table when the file does not exist. Throws orvex::Error
/// "Read {path}" (with the I/O cause) when it cannot be read or is not UTF-8, and
/// "Invalid TOML in {path}" (with the parser's message) when it does not parse.
toml::table read_toml(const std::filesystem::path& path);

/// Writes the whole document to `path`, creating missing parent folders. The file is replaced
/// atomically (never truncated in place) and keeps the permissions it had; a new file gets 0666
/// less the umask. A symbolic link at `path` is written through, not replaced. Throws
/// orvex::Error on an I/O failure.
void write_toml(const std::filesystem::path& path, const toml::table& document);

/// Reads the document, lets `edit` change it and writes it back, holding the process-wide
/// settings lock so that two updates in this process cannot lose each other's change. Nothing is
/// written when `edit` throws. `edit` must not itself call write_toml or update_toml.
void update_toml(const std::filesystem::path& path, const std::function<void(toml::table&)>& edit);

/// The document as text: keys sorted, plain values before sub-tables, arrays of two or more
/// elements written one element per line, indented four spaces, with a trailing comma.
std::string format_toml(const toml::table& document);

/// A path text from the settings as a path: surrounding white space removed; "~" is the home
/// folder and "~/rest" is inside it; a relative result is joined to `base`. Throws orvex::Error
/// "env file path is required" when the text is blank.
std::filesystem::path expand_path(std::string_view text, const std::filesystem::path& base);

/// The text under which `path` is written into config.toml: "~/" and the rest for a path inside
/// the home folder (whole components; "~/" for the home folder itself), else its display text.
std::string path_for_toml(const std::filesystem::path& path);

/// The name of the backend API key variable: [vantel].api_key_env when it is a string, else
/// "ORVEX_API_KEY".
std::string api_key_env_name(const toml::table& document);

/// The env file that goes with `document` read from `config_file`: [vantel].env_file when it is a
/// string, else ".env" in the state root; expanded with the folder of `config_file` as base.
/// Throws orvex::Error "env file path is required" for a blank env_file.
std::filesystem::path env_file_path(const toml::table& document,
                                    const std::filesystem::path& config_file);

/// True when both paths have the same components (repeated and trailing separators and "."
/// components ignored); no file-system access.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace orvex::config
