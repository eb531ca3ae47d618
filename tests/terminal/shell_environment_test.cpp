// Which shell a terminal starts, and which variables it must not inherit.
#include "terminal/shell_environment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "support/roots.h"

namespace orvex::terminal {
namespace {

namespace fs = std::filesystem;

TEST(ShellEnvironmentTest, ShellComesFromAUsableShellVariableOrTheFallbacks) {
  orvex::test::TempRoots roots;
  fs::create_directories(roots.root() / "folder");
  // The file is created without an execute permission and is still expected to be chosen below.
  std::ofstream(roots.root() / "my-shell") << "#!/bin/sh\n";
  fs::create_symlink(roots.root() / "my-shell", roots.root() / "shell-link");
  // The fallback depends on the machine: zsh where it is installed, otherwise sh.
  const fs::path fallback = fs::is_regular_file("/bin/zsh") ? "/bin/zsh" : "/bin/sh";

  struct Case {
    std::optional<std::string> shell;
    fs::path chosen;
  };
  // A link is kept as the path given, not resolved to its target. A bare name falls back although
  // the temporary root holds a file of that name, and so do a folder, a missing path and an unset
  // variable.
  const Case cases[] = {
      {(roots.root() / "my-shell").string(), roots.root() / "my-shell"},
      {(roots.root() / "shell-link").string(), roots.root() / "shell-link"},
      {"my-shell", fallback},
      {(roots.root() / "folder").string(), fallback},
      {(roots.root() / "missing").string(), fallback},
      {std::nullopt, fallback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shell.value_or("(unset)"));
    orvex::test::ScopedEnv env;
    if (c.shell) {
      env.set("SHELL", *c.shell);
    } else {
      env.unset("SHELL");
    }
    EXPECT_EQ(default_shell(), c.chosen);
  }
}

TEST(ShellEnvironmentTest, SecretsOfTheEnvironmentAndTheEnvFileAreNamed) {
  orvex::test::TempRoots roots;
  // Two ways for the configuration to add names: `api_key_env` names a variable directly, and
  // `env_file` points to a file whose variables count as secrets.
  std::ofstream(roots.config_path()) << "[vantel]\napi_key_env = \"TEAM_BACKEND_KEY\"\nenv_file = \"secrets.env\"\n";
  // Mixes assignments with a comment, an empty line and a line that assigns nothing. The `export`
  // prefix must not become part of the name.
  std::ofstream(roots.root() / "secrets.env") << "# keys\nexport ANTHROPIC_API_KEY='a'\nGROQ_API_KEY=b\n\nnot a line\n";
  roots.env().set("ORVEX_DEVURE_API_KEY", "x");
  roots.env().set("ORVEX_DESKTOP_PROVIDER_LEASE", "x");
  roots.env().set("ORVEX_OPTIMIZERS_SFT_SERVICE_TOKEN", "x");
  roots.env().set("ORVEX_KEYBOARD_LAYOUT", "kept");  // KEYBOARD is not the word KEY

  std::vector<std::string> names = secret_variable_names();
  // Captures `names` by reference, so that it also searches the second list assigned further down.
  auto named = [&](const std::string& name) { return std::find(names.begin(), names.end(), name) != names.end(); };
  // The test never sets OPENAI_API_KEY, OPENROUTER_API_KEY or TMQ_WORKER_API_KEY; they are
  // expected whether or not the environment holds them.
  for (const char* secret :
       {"ORVEX_DEVURE_API_KEY", "ORVEX_DESKTOP_PROVIDER_LEASE", "ORVEX_OPTIMIZERS_SFT_SERVICE_TOKEN", "OPENAI_API_KEY",
        "OPENROUTER_API_KEY", "TMQ_WORKER_API_KEY", "TEAM_BACKEND_KEY", "ANTHROPIC_API_KEY", "GROQ_API_KEY"}) {
    EXPECT_TRUE(named(secret)) << secret;
  }
  for (const char* plain : {"ORVEX_KEYBOARD_LAYOUT", "ORVEX_DESKTOP_DATA_ROOT", "HOME", "PATH"}) {
    EXPECT_FALSE(named(plain)) << plain;
  }

  // A config.toml that cannot be read still leaves the built-in names.
  std::ofstream(roots.config_path()) << "[vantel\n";
  // Opening the stream truncated the earlier configuration, so only an unclosed table header is
  // left. The call has to return a list instead of throwing.
  names = secret_variable_names();
  EXPECT_TRUE(named("ORVEX_DEVURE_API_KEY"));
  EXPECT_TRUE(named("OPENAI_API_KEY"));
}

}  // namespace
}  // namespace orvex::terminal
