#include "instance/environment.h"

#include <cstdlib>

#include "core/text.h"

namespace orvex::instance {

std::optional<std::string> env_raw(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> env_text(const char* name) {
  std::optional<std::string> value = env_raw(name);
  if (value && !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace orvex::instance
