/*
 * Joins the two script parts and hashes the result, each once on first use, and returns references
 * to the cached strings.
 */
#include "artifacts/viewer.h"

#include "core/digest.h"

namespace orvex::artifacts {

const std::string& viewer_script() {
  static const std::string script = std::string(rollout_inspector_script()) + std::string(viewer_boot_script());
  return script;
}

const std::string& runtime_digest() {
  static const std::string digest = sha256_hex(viewer_script());
  return digest;
}

}  // namespace orvex::artifacts
