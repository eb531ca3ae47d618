#include "visuals/render_child.h"

#include <cstdlib>
#include <optional>
#include <system_error>

#include "core/error.h"
#include "core/report.h"
#include "core/files.h"
#include "core/text.h"
#include "visuals/mermaid_render.h"

namespace orvex::visuals::mermaid {
namespace {

namespace fs = std::filesystem;

// The path with links resolved, or nullopt when that fails.
std::optional<fs::path> resolved(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return out;
}

}  // namespace

fs::path temp_directory() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? fs::path(dir) : fs::path("/tmp");
}

bool hidden_mode_requested(const std::vector<std::string>& args) {
  return !args.empty() && args.front() == kHiddenModeArgument;
}

void assert_temp_path(const fs::path& path) {
  const fs::path temp = temp_directory();
  std::optional<fs::path> root = resolved(temp);
  std::optional<fs::path> target;
  std::error_code ec;
  if (fs::exists(path, ec)) {
    target = resolved(path);
  } else if (path.has_parent_path()) {
    if (std::optional<fs::path> parent = resolved(path.parent_path())) target = *parent / path.filename();
  }
  bool inside = root && target ? path_is_within(*root, *target)
                               : path_is_within(temp.lexically_normal(), path.lexically_normal());
  if (!inside) throw Error("mermaid render paths must stay under the process temp directory");
}

void run_render_request(const std::vector<std::string>& args) {
  std::optional<std::string> input;
  std::optional<std::string> output;
  std::string format = "svg";
  bool dark = false;
  for (size_t i = 1; i < args.size();) {
    const std::string& flag = args[i];
    const bool has_value = i + 1 < args.size();
    if (flag == "--size") {
      i += has_value ? 2 : 1;
      continue;
    }
    if (flag != "--input" && flag != "--output" && flag != "--format" && flag != "--theme") {
      throw Error("unknown mermaid render flag: " + flag);
    }
    if (!has_value) throw Error("missing " + flag);
    const std::string& value = args[i + 1];
    if (flag == "--input") input = value;
    if (flag == "--output") output = value;
    if (flag == "--format") format = value;
    if (flag == "--theme") dark = equals_ignore_ascii_case(value, "dark");
    i += 2;
  }
  if (!input) throw Error("require --input");
  if (!output) throw Error("require --output");
  assert_temp_path(*input);
  assert_temp_path(*output);
  if (format != "svg") throw Error("Vurl renderer emits svg only (requested " + format + ")");

  std::string source = with_context("read mermaid source", [&] {
    std::string text = read_file(*input);
    if (!is_valid_utf8(text)) throw Error("stream did not contain valid UTF-8");
    return text;
  });
  RenderedDiagram drawing = render_svg(source, dark);
  with_context("write mermaid svg", [&] {
    fs::path target(*output);
    if (target.has_parent_path()) {
      std::error_code ec;
      fs::create_directories(target.parent_path(), ec);
      if (ec) throw Error(target.parent_path().string() + ": " + ec.message());
    }
    write_file_atomic(target, drawing.svg);
  });
}

int run_hidden_mode(const std::vector<std::string>& args) {
  try {
    run_render_request(args);
    return 0;
  } catch (...) {
    write_stderr_line("mermaid render failed: " + to_error(std::current_exception()).chain());
    return 1;
  }
}

}  // namespace orvex::visuals::mermaid
