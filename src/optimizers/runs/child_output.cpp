#include "optimizers/runs/child_output.h"

#include <algorithm>
#include <iterator>

#include "core/text.h"
#include "instance/withheld.h"
#include "optimizers/runs/families.h"

namespace orvex::optimizers {

namespace {

std::vector<std::string> child_secret_values_of(std::vector<std::string> values) {
  // The recipes' keys may live only in their trusted env files.
  std::vector<std::string> family_keys = builtin_family_secrets();
  values.insert(values.end(), std::make_move_iterator(family_keys.begin()), std::make_move_iterator(family_keys.end()));
  std::erase_if(values, [](const std::string& value) { return trim(value).size() < kMinRedactedChars; });
  // A key that contains another is replaced whole before the shorter one is looked for.
  std::sort(values.begin(), values.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

std::string redact_with(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 10)) {
      text.replace(at, secret.size(), "[redacted]");
    }
  }
  return text;
}

void redact_json_with(nlohmann::json& value, const std::vector<std::string>& secrets) {
  if (value.is_string()) {
    value = redact_with(value.get<std::string>(), secrets);
  } else if (value.is_structured()) {
    for (nlohmann::json& element : value) redact_json_with(element, secrets);
  }
}

}  // namespace

std::vector<std::string> child_secret_values() { return child_secret_values_of(instance::secret_values()); }

std::string redact_child_output(std::string text) { return redact_with(std::move(text), child_secret_values()); }

void redact_child_output(nlohmann::json& value) { redact_json_with(value, child_secret_values()); }

}  // namespace orvex::optimizers
