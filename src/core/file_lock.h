// One writer at a time of a file that threads of this process and other processes all change by
// read-modify-write (a secret store, a settings file). The file is replaced by a rename, so a lock
// on the file itself would be lost with each replacement: the holder takes the process's mutex of
// the file's canonical path (the same mutex for every path that names the file, whichever object
// asks), then an advisory lock (flock) on "{file}.lock" beside it, which other processes take too.
// Thread-safe; a holder is used by the thread that made it.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

#include "core/process.h"

namespace orvex {

/// The process's one mutex for the file at `path` (its canonical path when its folder exists).
std::shared_ptr<std::mutex> process_file_mutex(const std::filesystem::path& path);

class FileWriteLock {
 public:
  /// Waits for both locks of `file`. The lock file is created (0600) when missing; when it cannot
  /// be (its folder is missing or read-only) the process's mutex alone is held: a writer that
  /// cannot make the lock file cannot write the file beside it either. Throws nothing.
  explicit FileWriteLock(const std::filesystem::path& file);
  FileWriteLock(const FileWriteLock&) = delete;
  FileWriteLock& operator=(const FileWriteLock&) = delete;
  ~FileWriteLock();

  /// Whether other processes are shut out too (the lock file could be locked).
  bool across_processes() const { return static_cast<bool>(lock_file_); }

 private:
  std::shared_ptr<std::mutex> mutex_;
  std::unique_lock<std::mutex> held_;
  UniqueFd lock_file_;
};

}  // namespace orvex
