#include "data/seal_inspection.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include "core/error.h"
#include "core/files.h"
#include "core/json.h"
#include "data/traces.h"

namespace orvex::data {

namespace {

constexpr std::string_view kSealSchema = "orvex.trace.zorozi-vudu.v1";
constexpr std::string_view kNativeSchema = "orvex.trace.v5";

bool non_empty_text(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

bool stream_is_complete(const nlohmann::json& seal) {
  auto stream = seal.find("stream");
  if (stream == seal.end() || !stream->is_object()) return false;
  auto id = stream->find("id");
  auto closed = stream->find("closed");
  return id != stream->end() && id->is_string() && closed != stream->end() && closed->is_boolean();
}

bool identity_complete(const nlohmann::json& events) {
  for (const auto& event : events) {
    if (!event.is_object() || !non_empty_text(event, "actor_id") || !non_empty_text(event, "session_id")) return false;
  }
  return true;
}

nlohmann::json seal_document(const std::string& bytes_digest) {
  return {
      {"schema_version", kInspectionSchema},
      {"input_kind", "harbor_lite_seal"},
      {"compatibility", "harbor_lite"},
      {"source_bytes_digest", bytes_digest},
      {"bundle_digest", nullptr},
      {"archive_digest", nullptr},
      {"self_contained", false},
      {"trusted", false},
      {"validation",
       {{"valid", true},
        {"self_contained", false},
        {"code", "harbor_lite"},
        {"message", "Harbor lite seal is not native Rirur V5; identity fields were not synthesized"}}},
      {"traces", nlohmann::json::array()},
      {"assets", nlohmann::json::array()},
      {"projections", nlohmann::json::array()},
  };
}

// Whether the opened file's first character after white space opens a JSON object, from its
// first bytes only.
bool starts_as_object(int fd, const std::filesystem::path& path) {
  char head[4096];
  for (;;) {
    const ssize_t n = ::read(fd, head, sizeof head);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error(fmt::format("failed to read {}: {}", path.string(), errno_text(errno)));
    if (n == 0) return false;
    for (ssize_t i = 0; i < n; ++i) {
      char c = head[i];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      return c == '{';
    }
  }
}

}  // namespace

std::optional<InspectedInput> harbor_lite_inspection(const std::filesystem::path& path, std::uint64_t max_bytes) {
  // A seal is one JSON object parsed in memory: anything else, and anything larger than that is
  // worth, is left to the trace tool, which reads the file from disk.
  // The input is the user's: opened without waiting, never through a link, only as a regular file.
  OpenedFile file = open_outside_file(path, std::numeric_limits<std::uint64_t>::max(), Links::refuse);
  if (!starts_as_object(file.fd.get(), path) || file.size > max_bytes) return std::nullopt;
  if (::lseek(file.fd.get(), 0, SEEK_SET) != 0) throw Error("failed to read " + path.string() + ": " + errno_text(errno));
  std::string bytes = read_opened_file(file, path, max_bytes);
  std::optional<nlohmann::json> seal = json::try_parse_value(bytes);
  if (!seal || !seal->is_object()) return std::nullopt;
  auto schema = seal->find("schema_version");
  if (schema == seal->end() || !schema->is_string()) return std::nullopt;
  const std::string& label = schema->get_ref<const std::string&>();
  if (label != kSealSchema && label != kNativeSchema) return std::nullopt;
  bool stream_ok = stream_is_complete(*seal);
  auto events = seal->find("events");
  if (events == seal->end() || !events->is_array()) return std::nullopt;
  if (!stream_ok) return std::nullopt;
  // A v5 file whose every event carries its identity is a native trace for the trace tool.
  if (label == kNativeSchema && identity_complete(*events)) return std::nullopt;

  InspectedInput input;
  input.document = seal_document(sha256_qualified(bytes));
  input.inspection = with_context("decode harbor lite inspection", [&] { return decode_inspection(input.document); });
  input.source_file = path;
  return input;
}

}  // namespace orvex::data
