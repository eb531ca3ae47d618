/*
 * Creates parent folders and replaces whole files, keeping symbolic links and permission bits, and
 * reports system failures as Error.
 */
#include "config/file_io.h"

#include <sys/stat.h>

#include <cerrno>
#include <fmt/format.h>

#include "core/files.h"

namespace orvex::config {

namespace {

std::optional<unsigned> mode_bits(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<unsigned>(info.st_mode & 07777);
}

}  // namespace

Error io_error(const std::error_code& ec) {
  return Error(fmt::format("{} (os error {})", ec.message(), ec.value()));
}

void create_parent_folders(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  if (parent.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) throw io_error(ec);
}

void replace_file(const std::filesystem::path& path, std::string_view bytes,
                  std::optional<unsigned> mode) {
  std::filesystem::path target = path;
  std::error_code ec;
  if (std::filesystem::is_symlink(path, ec)) target = weakly_canonical_path(path);

  // Must be read before the write, which puts a new file in the old one's place.
  const std::optional<unsigned> wanted = mode ? mode : mode_bits(target);
  // Creation takes only the nine permission bits; any set-id or sticky bits come back through
  // chmod below. If a umask of 022 turned a wanted 0664 into 0644, the comparison would differ and
  // chmod would restore 0664.
  write_file_atomic(target, bytes, wanted ? (*wanted & 0777) : 0666);
  // The umask may have narrowed the new file; put back exactly the bits asked for.
  if (wanted && mode_bits(target) != wanted && ::chmod(target.c_str(), *wanted) != 0) {
    throw io_error(std::error_code(errno, std::generic_category()));
  }
}

}  // namespace orvex::config
