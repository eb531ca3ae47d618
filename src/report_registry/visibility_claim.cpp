/*
 * Turns a request id into a lock file in the claim folder and holds an exclusive flock on it for
 * the life of the claim object. try_claim checks the id, makes the folder, opens the file and
 * locks it, in that order; the descriptor and path then move into the claim, whose destructor
 * needs both.
 */
#include "report_registry/visibility_claim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/error.h"
#include "core/files.h"

namespace orvex::report_registry {
namespace {

// Without "/" or "." an id cannot lead out of the folder; 128 characters plus ".lock" make a
// 133-byte name.
bool names_a_file(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

}  // namespace

std::filesystem::path VisibilityStepClaim::folder_for(const std::filesystem::path& database_path) {
  return database_path.parent_path() / "visibility-steps";
}

std::optional<VisibilityStepClaim> VisibilityStepClaim::try_claim(const std::filesystem::path& folder,
                                                                  std::string_view request_id) {
  if (!names_a_file(request_id)) throw Error("visibility request does not exist");
  create_private_folders(folder);
  std::filesystem::path path = folder / (std::string(request_id) + ".lock");
  // A file left by an ended process is reopened, since the lock and not the file marks a claim.
  // O_CLOEXEC keeps an exec'd program from inheriting the descriptor and with it the lock.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kSecretFileMode));
  if (!fd) throw os_error(errno).context("open visibility claim " + path.string());
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::nullopt;
    if (errno != EINTR) throw os_error(errno).context("lock visibility claim " + path.string());
  }
  return VisibilityStepClaim(std::move(fd), std::move(path));
}

VisibilityStepClaim::~VisibilityStepClaim() {
  // A claim that was moved from holds nothing. Another process that opened the file just before
  // it goes only sees a request whose outcome is already recorded.
  if (fd_) (void)::unlink(path_.c_str());
}

}  // namespace orvex::report_registry
