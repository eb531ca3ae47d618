// Files and paths: whole-file reads, crash-safe replacement of a file's contents, and path
// resolution for the places where a path from outside must stay inside a folder.
//
// A file the user, a repository, the agent or another program controls is read only through
// read_outside_file / open_outside_file and their kin: never waiting, only a regular file, only
// up to a bound. docs/outside-files.md lists every such read and its bound.
//
// write_file_atomic never truncates the file it replaces: the new contents go to a temporary file
// in the same folder, created with the final mode, and are renamed over the old file only once
// they are on disk. A reader sees the old or the new contents, never a mix or an empty file.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/process.h"

namespace orvex {

/// Mode for files that hold secrets (keys, tokens): owner read and write only.
inline constexpr unsigned kSecretFileMode = 0600;
inline constexpr unsigned kDefaultFileMode = 0644;

/// The system's reason for the errno value `error`, as strerror words it ("No such file or
/// directory"). Safe from any thread.
std::string errno_text(int error);
/// The errno value a failure of the system carries in its Error (os_error, and the kit's file
/// writes), so that a caller can tell a kind of failure (a full disk) whatever the words.
struct OsErrno {
  int code = 0;
};
/// The system's reason for the errno value `error`, as Error "{reason} (os error {n})", typed
/// OsErrno.
Error os_error(int error);

/// The whole contents of a file. Throws Error "failed to read {path}: {reason}".
std::string read_file(const std::filesystem::path& path);
/// As read_file, but nullopt when the file does not exist.
std::optional<std::string> read_file_if_exists(const std::filesystem::path& path);
/// The last `max_bytes` bytes of a file (all of a smaller one), read without reading the rest;
/// when the cut falls inside a UTF-8 character, that character's remaining bytes are dropped.
/// The file is opened as open_outside_file does (never waiting; only a regular file). Nullopt
/// when the file does not exist; other failures as open_outside_file.
std::optional<std::string> read_file_tail(const std::filesystem::path& path, std::size_t max_bytes);

/// Whether a read of a file from outside follows a symbolic link at the path itself (its target
/// is then checked like any file) or refuses it.
enum class Links { follow, refuse };

/// What a read of a file from outside found wrong, without the file's name: the system's reason
/// ("No such file or directory") or the refusal ("not a regular file (a FIFO)"). The Error that
/// those reads throw carries it, for callers whose own texts give the bare reason.
struct OutsideReadFailure {
  std::string reason;
  /// True when what stands at the path is no regular file (a FIFO, a device, a folder, a socket,
  /// or a link that the read refuses): nothing there is a file's contents.
  bool not_a_file = false;
};

/// A regular file opened for reading, with its size when it was opened.
struct OpenedFile {
  UniqueFd fd;
  std::uint64_t size = 0;
};

/// Opens a file that the user, a repository, the agent or another program controls, without
/// ever waiting on it: the open is non-blocking (a FIFO or a device cannot hold the caller), the
/// opened descriptor itself must be a regular file (a FIFO, a device, a folder or a socket is
/// refused) and a file larger than `max_bytes` is refused. Throws Error "failed to read {path}:
/// {reason}" ("not a regular file (a FIFO)", "larger than {max_bytes} bytes", "is a symbolic
/// link", or the system's reason), typed OutsideReadFailure {reason}.
OpenedFile open_outside_file(const std::filesystem::path& path, std::uint64_t max_bytes, Links links = Links::follow);
/// As open_outside_file, but nullopt when nothing is at `path` (or a followed link dangles).
std::optional<OpenedFile> open_outside_file_if_exists(const std::filesystem::path& path, std::uint64_t max_bytes,
                                                      Links links = Links::follow);

/// As open_outside_file_if_exists with Links::refuse, for the entry `name` of the folder open as
/// `folder` (an entry resolve_entry_inside found, say); `path` names it in errors.
std::optional<OpenedFile> open_outside_file_at_if_exists(int folder, const std::string& name,
                                                         const std::filesystem::path& path, std::uint64_t max_bytes);

/// The rest of a file that open_outside_file opened, read at most `max_bytes` (more is refused as
/// open_outside_file refuses a larger file); `path` names it in the error.
std::string read_opened_file(OpenedFile& file, const std::filesystem::path& path, std::uint64_t max_bytes);

/// The whole of a file from outside, opened as open_outside_file does and read at most
/// `max_bytes` (a file that grows past the bound while it is read is refused the same way).
std::string read_outside_file(const std::filesystem::path& path, std::uint64_t max_bytes, Links links = Links::follow);
/// As read_outside_file, but nullopt when nothing is at `path`.
std::optional<std::string> read_outside_file_if_exists(const std::filesystem::path& path, std::uint64_t max_bytes,
                                                       Links links = Links::follow);

/// Replaces the contents of `path` atomically and durably: writes a uniquely named temporary
/// file in the same folder (created with `mode` from the start, O_EXCL, never following a
/// symbolic link), fsyncs it, renames it over `path` and fsyncs the folder. On failure the
/// temporary file is removed and `path` is left as it was. The folder must exist. A symbolic
/// link at `path` is replaced by the file, not written through. `mode` passes through the umask.
void write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                       unsigned mode = kDefaultFileMode);

/// What a file of mode `mode` (stat's st_mode) is, in words: "a file", "a folder", "a symbolic
/// link", "a FIFO", "a device", "a socket" or "of another kind".
std::string_view file_kind(unsigned mode);

/// The names in the folder open as `folder` ("." and ".." left out), listed through a descriptor
/// of its own, so the listing never depends on the path it was reached by. Throws Error
/// "{reason} (os error {n})".
std::vector<std::string> names_in_folder(int folder);

/// Hands the contents of a new file to the temporary file piece by piece.
using FileSink = std::function<void(std::string_view)>;
/// As write_file_atomic, with the contents produced by `fill`, which passes them to the sink it is
/// given (for contents too large to hold at once). When `fill` throws, the temporary file is
/// removed, `path` is left as it was and the exception passes on.
void write_file_atomic_streamed(const std::filesystem::path& path, const std::function<void(const FileSink&)>& fill,
                                unsigned mode = kDefaultFileMode);
/// As write_file_atomic_streamed, for the entry `name` of the folder open as `folder`: the
/// temporary file, the rename and the sync all go through that descriptor, so a folder that
/// others may write cannot be swapped for a link meanwhile. `shown` names the file in errors.
void write_file_atomic_at(int folder, const std::filesystem::path& name,
                          const std::function<void(const FileSink&)>& fill, unsigned mode,
                          const std::filesystem::path& shown);

/// How open_file_for_writing leaves the contents it finds: cut to nothing (`truncate`), kept
/// with the offset at their end (`append`), or kept with every write going to the end whatever
/// else writes the file (`append_each_write`, O_APPEND: a log that a process of an earlier start
/// may still write).
enum class Existing { truncate, append, append_each_write };

/// Why the file `info` describes (stat's) is no file of this application's alone to write in a
/// folder others write: "not a regular file ({file_kind})", or "has more than one name" (a second
/// name of a file elsewhere would have that file written or its mode changed). Nothing when it
/// is one.
std::optional<std::string> not_a_file_of_ours(const struct stat& info);

/// Opens a file that this application writes in a folder that a child or another program may
/// write too (the log of a child, say), creating it with `mode` (through the umask) when it is
/// missing. The open never waits (a FIFO or a device in the file's place cannot hold the caller)
/// and never follows a link at the path, and only a regular file with a single name is taken
/// (not_a_file_of_ours); only then is it truncated, or its offset put at its end. It is open for
/// reading too, so that its writer can read back what it wrote. Throws Error "failed to open
/// {path} for writing: {reason}" ("is a symbolic link", "not a regular file (a FIFO)", "has more
/// than one name", or the system's reason).
UniqueFd open_file_for_writing(const std::filesystem::path& path, Existing existing,
                               unsigned mode = kSecretFileMode);

/// Mode of the data root's folders: owner only (the journal holds users' conversations).
inline constexpr unsigned kPrivateFolderMode = 0700;

/// Creates `path` and every missing folder above it; each folder made here gets mode 0700
/// whatever the umask, while folders that exist keep theirs. Throws Error with the system's
/// reason ("{reason} (os error {n})") when a folder cannot be made or `path` is not a folder.
void create_private_folders(const std::filesystem::path& path);

/// Narrows the regular file at `path` to mode 0600 when its mode differs; nothing when it is
/// missing (or a link), and a file this process may not change keeps its mode. The file is never
/// opened, so no lock that this process holds on it is disturbed.
void restrict_to_owner(const std::filesystem::path& path);

/// Marks the open file `fd` as owned by this live process: an exclusive advisory lock that the
/// system drops when the process ends, however it ends (killed included). Throws the system's
/// reason. The mark lasts until every descriptor of that open file is closed.
void mark_owned(int fd);

/// Whether the file `marked` (a temporary file, or the mark file of a folder) was left by a
/// writer that is gone: nobody holds its owner mark, and either the process `pid` that wrote it
/// no longer exists or the file is older than `grace` (for a writer that died before naming
/// itself, or whose pid now names another process). False when it cannot be opened.
bool left_by_dead_writer(const std::filesystem::path& marked, std::optional<long> pid,
                         std::chrono::seconds grace);

/// A folder that one live process is filling: made as {root}/{prefix}{32 hex digits} (the root
/// created when missing; both owner-only) with the file ".owner" inside, which holds the writer's
/// pid and start time ("{pid} {start ticks}") under an owner mark for as long as the object lives. Sweeps of leftovers ask
/// folder_left_behind, so they pass over the folder while its writer lives, whichever process
/// sweeps. The folder itself outlives the object: its writer removes it, or keeps it and calls
/// finish() once it is complete. Move-only; creation failures throw the file system's error.
class OwnedFolder {
 public:
  OwnedFolder(const std::filesystem::path& root, std::string_view prefix);
  OwnedFolder(OwnedFolder&&) noexcept = default;
  OwnedFolder& operator=(OwnedFolder&&) noexcept = default;
  ~OwnedFolder() = default;

  const std::filesystem::path& path() const { return path_; }
  /// Removes the mark file: the folder is complete and no longer anyone's work in progress.
  void finish();

 private:
  std::filesystem::path path_;
  UniqueFd owner_;
};

/// What folder_left_behind takes an unmarked folder that holds something for: one of a writer
/// from before marks existed, left behind once it is an hour old, or one left behind at once
/// (where every writer marks its folder before it puts anything in it).
enum class UnmarkedFolder { after_an_hour, at_once };

/// Whether `folder`, an OwnedFolder's, was left by a writer that is gone: nobody holds its mark
/// and either its writer's pid is gone, or names a process that started at another time than the
/// writer, or the mark is an hour old. A folder without a mark is
/// left behind when it is empty (a writer killed before marking it; it is removed here and now,
/// and a live writer in that moment makes another), and otherwise as `unmarked` says.
bool folder_left_behind(const std::filesystem::path& folder,
                        UnmarkedFolder unmarked = UnmarkedFolder::after_an_hour);

/// Removes from `folder` (not from folders below it) the temporary files of write_file_atomic
/// that writers killed mid-way left: files named ".{name}.tmp-{pid}-..." of which
/// left_by_dead_writer says so, with a grace of one hour. Returns how many went; a folder that
/// cannot be read, or a file that cannot be removed, is left for the next time.
std::size_t remove_abandoned_temporaries(const std::filesystem::path& folder);

/// The absolute path of an existing file or folder with every symbolic link, "." and ".."
/// resolved. Throws Error when it does not exist or cannot be resolved.
std::filesystem::path canonical_path(const std::filesystem::path& path);

/// Like canonical_path, but the path need not exist: symbolic links are followed as far as they
/// lead (dangling ones included, so a link pointing outside is seen for what it is), the part
/// that does not exist is kept, and "." and ".." are applied. Relative paths start at the
/// current folder. Throws Error on a link loop or an unreadable folder.
std::filesystem::path weakly_canonical_path(const std::filesystem::path& path);

/// True when the already resolved `path` is `root` itself or lies below it, compared component
/// by component ("/a/bc" is not inside "/a/b").
bool path_is_within(const std::filesystem::path& root, const std::filesystem::path& path);

/// Resolves `candidate` (relative to `root`, or absolute) with weakly_canonical_path and returns
/// it when it stays inside the resolved `root`; "../" escapes and symbolic links leading out are
/// refused with Error "path `{candidate}` is outside `{root}`".
std::filesystem::path resolve_inside_root(const std::filesystem::path& root,
                                          const std::filesystem::path& candidate);
/// The same check as a yes/no answer (false also when resolution fails).
bool is_inside_root(const std::filesystem::path& root, const std::filesystem::path& candidate);

/// An entry inside a folder, as resolve_entry_inside reached it: the folder that holds it, open
/// for reading, and its name there.
struct EntryInside {
  UniqueFd folder;
  std::string name;  ///< one component; no symbolic link when it was looked at, or missing
};

/// What resolve_entry_inside throws (typed) when the way leads out of the folder.
struct LeadsOutside {};

/// Resolves `relative` inside the folder `root`, one component at a time through descriptors,
/// from `root`'s own: each folder on the way is opened from the one before without following a
/// link, and a symbolic link met on the way (the entry itself, a folder above it, or what a link
/// names) is followed only while its target stays inside: a relative one that does not climb
/// above `root`, or an absolute one below `root` (as given or resolved). Links in `root`'s own
/// path are followed: that folder is the caller's. The entry is then to be opened or replaced
/// through `folder` without following a link (open_outside_file_at_if_exists,
/// write_file_atomic_at), so that a link put in its place after the look is never followed
/// either. Throws Error typed LeadsOutside "{root}/{relative} leads out of {root}", or "failed
/// to resolve {root}/{relative}: {reason}" (a missing folder on the way, too many links, or a
/// path that names no entry).
EntryInside resolve_entry_inside(const std::filesystem::path& root, const std::filesystem::path& relative);

}  // namespace orvex
