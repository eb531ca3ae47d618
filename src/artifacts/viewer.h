// The texts built into every sealed page: the viewer script (a rollout inspector published as
// window.OrvexRolloutInspector, then a boot part that shows the embedded data document) and the
// inspector's stylesheet. Neither reaches the network. The viewer script's SHA-256 is the
// runtime digest of every receipt, so its bytes change only with a deliberate edit of the
// files in src/artifacts/viewer. Immutable; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace orvex::artifacts {

/// The rollout inspector alone (other sealed readers may embed it too).
std::string_view rollout_inspector_script();
/// The part that reads the element "orvex-artifact-data" and fills the element "app".
std::string_view viewer_boot_script();
/// The inspector followed by the boot part: the script of every sealed visual page.
const std::string& viewer_script();
/// The lowercase hex SHA-256 of viewer_script().
const std::string& runtime_digest();
/// Rules for the inspector's "sv-" classes.
std::string_view inspector_stylesheet();

}  // namespace orvex::artifacts
