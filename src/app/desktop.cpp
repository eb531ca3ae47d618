#include "app/desktop.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

#include "app/commands.h"
#include "core/error.h"
#include "instance/instance.h"
#include "shell/shell.h"
#include "shell/single_instance.h"

namespace orvex::app {

namespace {

void print_line(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// Milliseconds since this process started, from its start time in /proc (clock ticks since
// boot); nothing when that cannot be read.
std::optional<long> ms_since_process_start() {
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  // Field 22 is the start time; the text after ")" begins with field 3.
  for (int index = 3; index <= 22 && (fields >> field); ++index) {
  }
  if (!fields) return std::nullopt;
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  double started_ms = std::stod(field) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  double now_ms = now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
  return static_cast<long>(now_ms - started_ms);
}

shell::ShellHooks hooks() {
  shell::ShellHooks hooks;
  // A second launch only brings the existing window forward; its arguments change nothing.
  hooks.second_instance = [](shell::Shell& shell, const std::vector<std::string>&, const std::string&) {
    shell.show_window("main");
    shell.focus_window("main");
  };
  // The window is created hidden and shown once its page has finished loading, on every load.
  hooks.page_load = [reported = false](shell::Shell& shell, std::string_view label,
                                       shell::LoadEvent event) mutable {
    if (label != "main" || event != shell::LoadEvent::Finished) return;
    shell.maximize_window("main");
    shell.show_window("main");
    if (!reported && std::getenv("ORVEX_DESKTOP_STARTUP_TIMING") != nullptr) {
      reported = true;
      if (auto ms = ms_since_process_start()) {
        print_line("orvex-desktop: page loaded " + std::to_string(*ms) + " ms after process start");
      }
    }
  };
  return hooks;
}

}  // namespace

int run(int argc, char** argv, const shell::PageAssetTable& page) {
  if (argc > 1 && std::strcmp(argv[1], kRenderChildArgument) == 0) {
    print_line("orvex-desktop: the diagram renderer is not built into this program yet");
    return 1;
  }
  bool automation = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") automation = true;
  }

  try {
    shell::ShellContext context = shell::build_shell_context(page);
    std::filesystem::path root = instance::data_root();
    // The default data root keeps the plain identifier; another root is another application.
    std::optional<std::filesystem::path> moved;
    if (std::getenv(instance::kDataRootVariable) != nullptr) moved = root;
    shell::ShellOptions options{
        .application_id = shell::application_id(context.identity.identifier, moved),
        .storage_dir = root / "webview",
        .lock_file = root / "orvex-desktop.lock",
        .automation = automation,
    };
    shell::Shell shell(std::move(context), std::move(options), hooks(), command_handler());
    return shell.run();
  } catch (...) {
    print_line("error while building Orvex Desktop: " + to_error(std::current_exception()).chain());
    return 101;
  }
}

}  // namespace orvex::app
