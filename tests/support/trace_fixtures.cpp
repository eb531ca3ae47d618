/*
 * Builds trace archives, well-formed or with a false size, and installs a shell script that acts
 * as the orvex-trace tool. The script takes its behaviour from files in its own folder, which a
 * test writes with put(), and logs its arguments there for calls() to read. settings() points the
 * tool search at the home folder the script was installed under.
 */
#include "support/trace_fixtures.h"

#include <zip.h>
#include <zlib.h>

#include <cstring>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/files.h"
#include "support/fake_program.h"
#include "support/files.h"

namespace orvex::test {

std::string write_zip(const std::filesystem::path& path, const std::map<std::string, std::string>& entries) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("zip_open failed");
  for (const auto& [name, bytes] : entries) {
    // The final 0 leaves the buffer with the caller. libzip reads it only in zip_close, so
    // `entries` must stay unchanged until then.
    zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
    if (!source || zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE) < 0) {
      // zip_file_add takes over the source only on success, so a failed one is still ours to free.
      zip_source_free(source);
      zip_discard(archive);
      throw std::runtime_error("zip_file_add failed");
    }
  }
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
  return read_file(path);
}

void write_lying_zip(const std::filesystem::path& path, const std::string& name, const std::string& bytes,
                     std::uint32_t declared) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("zip_open failed");
  zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
  zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE);
  // Stored uncompressed, so the entry's data is exactly `bytes` and only header fields need
  // patching afterwards.
  if (index < 0 || zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0) != 0 ||
      zip_close(archive) != 0) {
    throw std::runtime_error("writing the archive failed");
  }
  std::string zip = read_file(path);
  auto put32 = [&](std::size_t at, std::uint32_t value) {
    // Zip fields are little-endian: 0x01020304 is written as 04 03 02 01.
    for (int i = 0; i < 4; ++i) zip[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
  };
  // The checksum covers just the first `declared` bytes, so a reader that stops at the declared
  // size finds it matching. `declared` must not exceed bytes.size().
  std::uint32_t crc =
      static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(declared)));
  // The first match is taken as the central directory, so `bytes` must not contain this signature.
  std::size_t central = zip.find(std::string("PK\x01\x02", 4));
  if (zip.compare(0, 4, "PK\x03\x04") != 0 || central == std::string::npos)
    throw std::runtime_error("unexpected layout");
  // Both headers get the same checksum and uncompressed size, so they agree with each other. The
  // compressed size is left true: ten bytes declared as four still show ten there.
  put32(14, crc);
  put32(22, declared);
  put32(central + 16, crc);
  put32(central + 24, declared);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << zip;
}

std::string digest_of(char digit) { return "sha256:" + std::string(64, digit); }

namespace {

// A missing optional file just skips its step, and without a status file inspect-input exits with
// 0. A planted item comes after the copy to the same path. extract_status ends extract before its
// output folder is made. project replaces @BUNDLE@ in the receipt with its second argument, which
// must not contain "#", the sed delimiter. Other subcommands exit with 9.
constexpr const char* kScript = R"sh(
dir=$(dirname "$0")
printf '%s\n' "$*" >> "$dir/calls.log"
# plant KIND PATH: what a broken or hostile tool leaves where a file is expected.
plant() {
  case "$1" in
    fifo) mkfifo "$2" ;;
    zero) ln -s /dev/zero "$2" ;;
    folder) mkdir "$2" ;;
  esac
}
case "$1" in
  inspect-input)
    [ -f "$dir/bundle.zip" ] && cp "$dir/bundle.zip" "$4"
    [ -f "$dir/planted_archive" ] && plant "$(cat "$dir/planted_archive")" "$4"
    [ -f "$dir/stderr.txt" ] && cat "$dir/stderr.txt" >&2
    [ -f "$dir/sleep" ] && sleep "$(cat "$dir/sleep")"
    cat "$dir/inspection.json"
    exit "$(cat "$dir/status" 2>/dev/null || echo 0)"
    ;;
  extract)
    [ -f "$dir/extract_status" ] && exit "$(cat "$dir/extract_status")"
    mkdir -p "$3" || exit 3
    [ -f "$dir/extract_stderr.txt" ] && cat "$dir/extract_stderr.txt" >&2
    exit 0
    ;;
  project)
    [ -f "$dir/projection.json" ] && cp "$dir/projection.json" "$2/projection.json"
    [ -f "$dir/planted_projection" ] && plant "$(cat "$dir/planted_projection")" "$2/projection.json"
    [ -f "$dir/link_out" ] && ln -s "$dir" "$2/link"
    sed "s#@BUNDLE@#$2#g" "$dir/receipt.json"
    exit 0
    ;;
esac
exit 9
)sh";

}  // namespace

FakeTraceTool::FakeTraceTool(const std::filesystem::path& home)
    : home_(home),
      dir_(home / ".orvex-desktop/dev-builds/orvex-containers" / data::orvex_containers_version() / "current/.venv/bin") {
  std::filesystem::create_directories(dir_);
  write_fake_program(dir_, "orvex-trace", kScript);
}

data::TraceToolSettings FakeTraceTool::settings() const {
  data::TraceToolSettings s;
  s.search = data::TraceToolSearch{std::nullopt, home_};
  s.timeout = std::chrono::seconds(30);
  return s;
}

// The script reads these files on each run, so a test can change its behaviour between calls.
void FakeTraceTool::put(const std::string& name, const std::string& bytes) const {
  spit(dir_ / name, bytes);
}

// One line per run, arguments joined by spaces. Before the first run there is no log and the
// result is empty.
std::vector<std::string> FakeTraceTool::calls() const {
  std::vector<std::string> out;
  std::ifstream in(dir_ / "calls.log");
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> staging_leftovers(const std::filesystem::path& staging_root) {
  std::vector<std::string> out;
  std::error_code ec;
  // With `ec` a missing folder yields no entries instead of throwing, so it reads as no leftovers.
  for (const auto& entry : std::filesystem::directory_iterator(staging_root, ec)) {
    out.push_back(entry.path().filename().string());
  }
  return out;
}

}  // namespace orvex::test
