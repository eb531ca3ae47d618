/*
 * Writes executable scripts for tests to start in place of real programs, and finds the node
 * binary that Node scripts name in their first line. Failed system calls end in fail(), which adds
 * the errno text.
 */
#include "support/fake_program.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace orvex::test {
namespace {

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path) {
  throw std::runtime_error(what + " " + path.string() + ": " + std::strerror(errno));
}

}  // namespace

std::filesystem::path find_node() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t colon = rest.find(':');
    std::filesystem::path candidate = std::filesystem::path(rest.substr(0, colon)) / "node";
    // Relative PATH entries are skipped: with "bin::/usr/bin" the candidates are "bin/node",
    // "node" and "/usr/bin/node", and only the last can be returned.
    if (candidate.is_absolute() && access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return {};
    rest.remove_prefix(colon + 1);
  }
}

std::filesystem::path write_fake_program(const std::filesystem::path& dir, std::string_view name,
                                         std::string_view script, ScriptKind kind) {
  std::string text;
  if (kind == ScriptKind::sh) {
    text = "#!/bin/sh\n";
  } else {
    std::filesystem::path node = find_node();
    if (node.empty()) throw std::runtime_error("node was not found on PATH");
    text = "#!" + node.string() + "\n";
  }
  text.append(script);
  // The "#!" line is already in text, so back() is valid even for an empty script.
  if (text.back() != '\n') text.push_back('\n');

  std::filesystem::path path = dir / name;
  // Close-on-exec keeps the write handle out of children that other test threads fork while
  // the file is open; a child holding it would make executing the script fail ("text busy").
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) fail("cannot create", path);
  size_t written = 0;
  // write() may take only part of the text or be interrupted by a signal, so the loop goes on from
  // the bytes already written.
  while (written < text.size()) {
    ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      fail("cannot write", path);
    }
    written += static_cast<size_t>(n);
  }
  // The umask can narrow the mode given to open(), and an existing file keeps its old one, so the
  // mode is set again here.
  if (fchmod(fd, 0755) != 0) {
    close(fd);
    fail("cannot make executable", path);
  }
  if (close(fd) != 0) fail("cannot write", path);
  return path;
}

}  // namespace orvex::test
