// orvex-contract-export: writes the description of the page command contract as JSON, the input
// from which tools/gen-bindings.mjs generates the page's command bindings. It builds the same
// command table as the application, so the bindings list exactly the commands it dispatches.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "contract/description.h"
#include "contract/registry.h"
#include "core/files.h"
#include "core/json.h"
#include "core/private_files.h"
#include "runtime/commands.h"

int main(int argc, char** argv) {
  orvex::keep_new_files_private();
  CLI::App cli("Write the page command description as JSON");
  std::string out;
  bool names = false;
  bool table = false;
  cli.add_option("--out", out, "file to write the description to (standard output when absent)");
  cli.add_flag("--names", names, "print only the registered command names, in description order");
  cli.add_flag("--table", table, "print the registered rows in the command table's notation");
  CLI11_PARSE(cli, argc, argv);

  try {
    orvex::contract::CommandRegistry registry;
    orvex::runtime::register_all_commands(registry);
    std::string text;
    if (names) {
      for (const auto* entry : registry.entries()) text += entry->name + "\n";
    } else if (table) {
      for (const auto* entry : registry.entries()) text += orvex::contract::table_line(*entry) + "\n";
    } else {
      text = orvex::json::dump_pretty(orvex::contract::describe(registry)) + "\n";
    }
    if (out.empty()) {
      std::fwrite(text.data(), 1, text.size(), stdout);
    } else {
      std::filesystem::path path(out);
      if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
      // An unchanged description keeps its file and time, so the bindings and the page that the
      // build makes from it are not made again.
      if (orvex::read_file_if_exists(path) != text) orvex::write_file_atomic(path, text);
    }
  } catch (const std::exception& e) {
    std::cerr << "orvex-contract-export: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
