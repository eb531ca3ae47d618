#include "app/desktop.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "app/startup.h"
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
    Application application;
    shell::Shell shell(std::move(context), std::move(options), application.hooks(), application.command_handler());
    // Tasks and commands still running when the shell goes away find no window.
    struct Attached {
      ShellHandle& handle;
      ~Attached() { handle.attach(nullptr); }
    } attached{*application.handle()};
    application.handle()->attach(&shell);
    return shell.run();
  } catch (...) {
    print_line("error while building Orvex Desktop: " + to_error(std::current_exception()).chain());
    return 101;
  }
}

}  // namespace orvex::app
