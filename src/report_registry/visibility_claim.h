// Which process is carrying out an approved visibility request. The process that decides a
// request holds an advisory lock on a file named after it (in the folder "visibility-steps"
// beside the database) from before the decision until the hosted step's outcome is recorded. The
// system drops the lock when the process ends, however it ends, so an approved request whose
// file nobody holds belongs to no running process and may be recovered. A claim is owned by one
// thread; claiming is safe from any thread and any process.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/process.h"

namespace orvex::report_registry {

class VisibilityStepClaim {
 public:
  /// The claim folder of the database at `database_path`.
  static std::filesystem::path folder_for(const std::filesystem::path& database_path);

  /// Claims `request_id` without waiting: nullopt when a claim on it is held, by this process or
  /// another. An id that cannot name a file is refused with "visibility request does not exist".
  /// Throws the system's reason when the folder or the file cannot be made.
  static std::optional<VisibilityStepClaim> try_claim(const std::filesystem::path& folder,
                                                      std::string_view request_id);

  VisibilityStepClaim(VisibilityStepClaim&&) noexcept = default;
  VisibilityStepClaim& operator=(VisibilityStepClaim&&) noexcept = default;
  /// Removes the file while still holding the lock, then lets the lock go.
  ~VisibilityStepClaim();

 private:
  VisibilityStepClaim(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}

  UniqueFd fd_;
  std::filesystem::path path_;
};

}  // namespace orvex::report_registry
