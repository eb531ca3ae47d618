/*
 * Reads a growing file with pread at offsets it keeps itself and splits the bytes into lines. take
 * first checks for a cut, then reads chunks into a buffer whose complete lines leave at once,
 * while an unfinished one waits for the next call. The bytes that leave also update the
 * fingerprint, which the next cut check compares with the file and which give_back must therefore
 * spare. offset_ minus the buffer's size is where the next line begins, so the two must change
 * together.
 */
#include "optimizers/eval_recipes/output_tail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/error.h"
#include "core/files.h"

namespace orvex::optimizers::eval_recipes {

namespace {

constexpr std::size_t kChunk = 64u << 10;

}  // namespace

OutputTail::OutputTail(UniqueFd fd, std::size_t max_line) : fd_(std::move(fd)), max_line_(max_line) {}

std::uint64_t OutputTail::size() const {
  struct stat info {};
  if (::fstat(fd_.get(), &info) != 0) throw Error("read: " + errno_text(errno));
  return static_cast<std::uint64_t>(info.st_size);
}

// Line feeds are counted, plus one when the last byte read is something else: "a\nb" gives 2, and
// an empty range 0. pread leaves the descriptor's own position alone.
std::uint64_t count_lines(int fd, std::uint64_t from) {
  std::uint64_t lines = 0;
  bool open_line = false;
  std::string chunk(kChunk, '\0');
  for (std::uint64_t at = from;;) {
    const ssize_t n = ::pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error("read: " + errno_text(errno));
    }
    if (n == 0) break;
    const auto read = static_cast<std::size_t>(n);
    const auto feeds = static_cast<std::uint64_t>(std::count(chunk.data(), chunk.data() + read, '\n'));
    lines += feeds;
    open_line = chunk[read - 1] != '\n';
    at += read;
  }
  return lines + (open_line ? 1 : 0);
}

// Keeps the last 64 bytes across calls: 40 held and 30 new make 70, so the oldest 6 go.
void OutputTail::handed_out(std::string_view bytes) {
  if (bytes.size() >= kFingerprintBytes) {
    fingerprint_.assign(bytes.substr(bytes.size() - kFingerprintBytes));
    return;
  }
  fingerprint_.append(bytes);
  if (fingerprint_.size() > kFingerprintBytes) fingerprint_.erase(0, fingerprint_.size() - kFingerprintBytes);
}

void OutputTail::notice_rewrite() {
  const std::uint64_t now = size();
  bool cut = now < offset_;
  if (!cut && !fingerprint_.empty()) {
    // Bytes already read that the file no longer holds: it was cut and written again past them.
    std::string there(fingerprint_.size(), '\0');
    // The fingerprint ends where the next line begins, not at offset_, so the buffered start of a
    // line is not compared.
    const std::uint64_t at = consumed() - fingerprint_.size();
    ssize_t n;
    do {
      n = ::pread(fd_.get(), there.data(), there.size(), static_cast<off_t>(at));
    } while (n < 0 && errno == EINTR);
    if (n < 0) throw Error("read: " + errno_text(errno));
    cut = static_cast<std::size_t>(n) != there.size() || there != fingerprint_;
  }
  if (!cut) return;
  // A line begun before the cut is never completed.
  if (!buffer_.empty() && !skipping_) ++skipped_;
  // written() adds this to the present size: 5000 bytes read before a cut to 300 make 5300.
  rewound_ += offset_;
  offset_ = 0;
  buffer_.clear();
  skipping_ = false;
  fingerprint_.clear();
  given_back_ = 0;
  ++rewrites_;
}

std::uint64_t OutputTail::give_back(std::uint64_t upto) {
  // The fingerprint's bytes stay: they tell a later look whether the file was cut.
  const std::uint64_t kept = consumed() - std::min<std::uint64_t>(consumed(), fingerprint_.size());
  // Rounded down to a multiple of 4096: with 10000 bytes consumed and a full fingerprint, at most
  // 9936 may go, which becomes 8192.
  upto = std::min(upto, kept) & ~static_cast<std::uint64_t>(4095);
  if (!can_give_back_ || upto <= given_back_) return given_back_;
  // The size must stay as it was, or notice_rewrite would take the hole for a cut.
  if (::fallocate(fd_.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(given_back_),
                  static_cast<off_t>(upto - given_back_)) != 0) {
    if (errno == EOPNOTSUPP || errno == ENOSYS) can_give_back_ = false;
    return given_back_;
  }
  given_back_ = upto;
  return given_back_;
}

std::vector<std::string> OutputTail::take(std::size_t max_bytes, bool writer_gone, std::optional<std::uint64_t> end) {
  std::vector<std::string> lines;
  std::size_t taken = 0;
  notice_rewrite();
  // Hands on the complete lines of the buffer; an overlong start of a line is dropped at once.
  const auto split = [&] {
    std::size_t start = 0;
    for (std::size_t nl; (nl = buffer_.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (skipping_) {
        skipping_ = false;
        continue;
      }
      std::size_t length = nl - start;
      // The length still includes a "\r" here, so that byte counts towards the cap.
      if (length > max_line_) {
        ++skipped_;
        continue;
      }
      if (length > 0 && buffer_[nl - 1] == '\r') --length;
      lines.emplace_back(buffer_, start, length);
      taken += length + 1;
    }
    // The view points into buffer_, so this must run before the erase.
    handed_out(std::string_view(buffer_).substr(0, start));
    buffer_.erase(0, start);
    // The line is counted here, once; its remaining bytes are dropped up to the line feed that
    // ends skipping_.
    if (!skipping_ && buffer_.size() > max_line_) {
      ++skipped_;
      skipping_ = true;
    }
    if (skipping_) {
      handed_out(buffer_);
      buffer_.clear();
    }
  };
  bool at_end = false;
  // The limit is checked between chunks, so the last chunk may overshoot it.
  while (taken < max_bytes) {
    if (end && offset_ >= *end) {
      at_end = true;
      break;
    }
    std::size_t want = kChunk;
    if (end) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *end - offset_));
    const std::size_t old = buffer_.size();
    buffer_.resize(old + want);
    const ssize_t n = ::pread(fd_.get(), buffer_.data() + old, want, static_cast<off_t>(offset_));
    // Saved at once, since the resize below could change errno. That resize also runs before a
    // throw, keeping consumed() right.
    const int error = errno;
    buffer_.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n < 0) {
      if (error == EINTR) continue;
      throw Error("read: " + errno_text(error));
    }
    if (n == 0) {
      at_end = true;
      break;
    }
    offset_ += static_cast<std::uint64_t>(n);
    split();
  }
  // Stopping at max_bytes leaves at_end false, as the rest of the line may still be in the file.
  if (writer_gone && at_end && !buffer_.empty()) {
    // Nobody completes this last line any more.
    handed_out(buffer_);
    if (!skipping_) {
      if (buffer_.back() == '\r') buffer_.pop_back();
      lines.push_back(std::move(buffer_));
    }
    buffer_.clear();
    skipping_ = false;
  }
  return lines;
}

}  // namespace orvex::optimizers::eval_recipes
