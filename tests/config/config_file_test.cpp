/*
 * Checks how the config file is located, read, formatted, written and updated, and how paths and
 * names in it are interpreted. Tests that depend on the disk or the environment first build a
 * TempRoots, whose state root, home folder and variables the code under test then reads, so it has
 * to stand before the first call. Formatting is checked both as exact text and by parsing it
 * again, since a tidy layout is worth nothing if a value changes on the way. Writing is checked by
 * reading the file back, along with its permissions and what else lies in its folder.
 */
#include "config/config_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "core/error.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/roots.h"

namespace orvex::config {
namespace {

using std::filesystem::path;

using test::slurp;
using test::spit;
using test::mode_of;
using test::error_chain;

TEST(ConfigPath, OverridesThenStateRoot) {
  test::TempRoots roots;
  // Cleared so that the fallback to the state root is reached; a value in this variable would win
  // over it.
  roots.env().unset(kConfigVariable);
  EXPECT_EQ(config_path(), roots.root() / "config.toml");
  roots.env().set(kVantelConfigVariable, "/etc/vantel.toml");
  EXPECT_EQ(config_path(), path("/etc/vantel.toml"));
  // The second variable is still set, so this shows the order of the two. Set but empty counts as
  // set: it gives an empty path, which then reads as an empty document and not as an error.
  roots.env().set(kConfigVariable, "");
  EXPECT_EQ(config_path(), path());
  EXPECT_TRUE(read_toml(config_path()).empty());
}

TEST(ReadToml, MissingUnreadableAndInvalid) {
  test::TempRoots roots;
  EXPECT_TRUE(read_toml(roots.root() / "absent.toml").empty());

  // The path is a folder, so it exists but cannot be read as a file. Only the start of the message
  // is compared, because the rest comes from the system.
  EXPECT_EQ(error_chain([&] { read_toml(roots.root()); }).rfind("Read " + roots.root().string() + ": ", 0), 0u);

  // The byte 0xFF never occurs in UTF-8, so the text is refused before it is parsed, with a read
  // error and not a TOML one.
  spit(roots.config_path(), "a = \"\xff\"\n");
  EXPECT_EQ(error_chain([&] { read_toml(roots.config_path()); }),
            "Read " + roots.config_path().string() + ": stream did not contain valid UTF-8");

  spit(roots.config_path(), "[vantel]\nprofile = \n");
  const std::string invalid = error_chain([&] { read_toml(roots.config_path()); });
  EXPECT_EQ(invalid.rfind("Invalid TOML in " + roots.config_path().string() + ": ", 0), 0u)
      << invalid;
  // The value is missing on the second line, and the position has to reach the user.
  EXPECT_NE(invalid.find("at line 2"), std::string::npos) << invalid;
}

TEST(FormatToml, CommonLayout) {
  // The keys are out of order on purpose. Output is sorted, with plain values ahead of tables.
  // Arrays of two or more elements take one line each, while empty and single ones stay inline. A
  // table that holds only other tables, such as desktop, gets no header of its own, but the empty
  // models.multi_agent keeps its header, or it would vanish from the file.
  const toml::table document = toml::parse(R"(
zeta = 1.5
alpha = "quote \" and \\ and tab\t"
whole = 3.0
"odd key" = true
[vantel]
profile = "local"
[vantel.endpoints]
local = "http://127.0.0.1:8000"
[desktop.permissions]
approval_policy = "on-request"
[workspace]
allowed_roots = ["~/a", "/b"]
single = ["only"]
none = []
[models.multi_agent]
[[containers.capability_declaration]]
name = "x"
ops = [1, 2]
[[containers.capability_declaration]]
name = "y"
)");
  EXPECT_EQ(format_toml(document),
            "alpha = \"quote \\\" and \\\\ and tab\\t\"\n"
            "\"odd key\" = true\n"
            "whole = 3.0\n"
            "zeta = 1.5\n"
            "\n"
            "[[containers.capability_declaration]]\n"
            "name = \"x\"\n"
            "ops = [\n"
            "    1,\n"
            "    2,\n"
            "]\n"
            "\n"
            "[[containers.capability_declaration]]\n"
            "name = \"y\"\n"
            "\n"
            "[desktop.permissions]\n"
            "approval_policy = \"on-request\"\n"
            "\n"
            "[models.multi_agent]\n"
            "\n"
            "[vantel]\n"
            "profile = \"local\"\n"
            "\n"
            "[vantel.endpoints]\n"
            "local = \"http://127.0.0.1:8000\"\n"
            "\n"
            "[workspace]\n"
            "allowed_roots = [\n"
            "    \"~/a\",\n"
            "    \"/b\",\n"
            "]\n"
            "none = []\n"
            "single = [\"only\"]\n");
  EXPECT_EQ(toml::parse(format_toml(document)), document);
}

TEST(FormatToml, ValuesRoundTrip) {
  // Values at the edges of their types: the lowest 64-bit integer, exponents, dates with and
  // without a time, control characters that need escaping, and arrays of mixed types. Documents
  // are compared and not text, so the layout is left open.
  const toml::table document = toml::parse(R"(
big = 1e300
tiny = -2.5e-7
neg = -9223372036854775808
when = 1979-05-27T07:32:00Z
day = 1979-05-27
ctl = "bell\u0007 del\u007f é"
mixed = [[1, 2], {a = 1}, "s"]
inline = {x = {y = 1}}
)");
  EXPECT_EQ(toml::parse(format_toml(document)), document);
}

TEST(WriteToml, CreatesFoldersAndKeepsPermissions) {
  test::TempRoots roots;
  const path file = roots.root() / "nested/dir/config.toml";
  toml::table document{{"vantel", toml::table{{"profile", "staging"}}}};
  write_toml(file, document);
  EXPECT_EQ(read_toml(file), document);
  // The umask can be read only by setting it, so the next line puts it back at once. It belongs to
  // the whole process, so no other thread may create files in between.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  // A new file gets the usual mode: with a umask of 022, 0666 becomes 0644.
  EXPECT_EQ(mode_of(file), 0666u & ~mask);

  // Group write survives although the umask would take it from a new file.
  std::filesystem::permissions(file, std::filesystem::perms(0664));
  document.insert_or_assign("extra", 1);
  write_toml(file, document);
  // Under a umask of 022 a fresh file would have 0644, so a rewrite that did not carry the old
  // mode over would show here.
  EXPECT_EQ(mode_of(file), 0664u);
  EXPECT_EQ(slurp(file), "extra = 1\n\n[vantel]\nprofile = \"staging\"\n");
  // A helper file left by either write would appear as a second entry in the folder.
  for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
    EXPECT_EQ(entry.path().filename(), "config.toml") << "left behind: " << entry.path();
  }
}

TEST(WriteToml, WritesThroughASymbolicLink) {
  test::TempRoots roots;
  const path real = roots.home() / "dotfiles/config.toml";
  std::filesystem::create_directories(real.parent_path());
  spit(real, "old = true\n");
  std::filesystem::create_symlink(real, roots.config_path());
  write_toml(roots.config_path(), toml::table{{"new", true}});
  // Replacing the link itself would leave a plain file here and the old content in the dotfiles
  // folder. The link has to survive and its target has to change.
  EXPECT_TRUE(std::filesystem::is_symlink(roots.config_path()));
  EXPECT_EQ(slurp(real), "new = true\n");
}

TEST(UpdateToml, ConcurrentUpdatesAreAllKept) {
  test::TempRoots roots;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value, because the loop variable changes while the threads run.
    threads.emplace_back([&, i] {
      // Each update reads the file, changes it and writes it back. Without a lock around all three
      // steps, two threads could start from the same content and one key would be lost, giving
      // fewer than 8.
      update_toml(roots.config_path(),
                  [i](toml::table& doc) { doc.insert_or_assign("k" + std::to_string(i), i); });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(read_toml(roots.config_path()).size(), 8u);

  spit(roots.config_path(), "keep = 1\n");
  EXPECT_THROW(update_toml(roots.config_path(),
                           [](toml::table& doc) {
                             // The document is emptied before the throw, so the unchanged file
                             // shows that nothing is written until the callback has returned.
                             doc.clear();
                             throw Error("rejected");
                           }),
               Error);
  EXPECT_EQ(slurp(roots.config_path()), "keep = 1\n");
}

TEST(ExpandPath, HomeBaseAndBlank) {
  test::TempRoots roots;
  roots.env().set("HOME", "/home/u");
  struct Case {
    const char* text;
    const char* base;
    const char* expected;
  };
  // Outer blanks are trimmed first. The tilde stands for the home folder only when alone or
  // followed by a slash, so "~other/.env" is an ordinary relative name under the base. Paths
  // compare by component, so "./sub/.env" differs from "sub/.env" and the base must really be
  // prepended.
  const Case cases[] = {
      {"  ~/keys/.env  ", "/cfg", "/home/u/keys/.env"},
      {"~", "/cfg", "/home/u"},
      {"~/", "/cfg", "/home/u/"},
      {".env", "/cfg", "/cfg/.env"},
      {"sub/.env", ".", "./sub/.env"},
      {"/abs/.env", "/cfg", "/abs/.env"},
      {"~other/.env", "/cfg", "/cfg/~other/.env"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(expand_path(c.text, c.base), path(c.expected)) << c.text;
  }
  for (const char* blank : {"", "   ", "\t\n"}) {
    EXPECT_EQ(error_chain([&] { expand_path(blank, "/cfg"); }), "env file path is required");
  }
}

TEST(PathForToml, HomeByWholeComponents) {
  test::TempRoots roots;
  struct Case {
    const char* home;
    const char* path;
    const char* expected;
  };
  // The home folder has to match whole components: "/home/user/work" begins with the characters of
  // "/home/u" but does not lie inside it. Doubled and trailing slashes make no difference, and the
  // home folder itself is written as "~/".
  const Case cases[] = {
      {"/home/u", "/home/u", "~/"},
      {"/home/u", "/home/u/", "~/"},
      {"/home/u", "/home/u/work/repo", "~/work/repo"},
      {"/home/u/", "/home/u//work", "~/work"},
      {"/home/u", "/home/user/work", "/home/user/work"},
      {"/home/u", "/srv/data", "/srv/data"},
      {"/home/u", "relative/x", "relative/x"},
  };
  for (const Case& c : cases) {
    roots.env().set("HOME", c.home);
    EXPECT_EQ(path_for_toml(c.path), c.expected) << c.home << " " << c.path;
  }
}

TEST(VantelKeys, ApiKeyNameAndEnvFile) {
  test::TempRoots roots;
  roots.env().set("HOME", "/home/u");
  EXPECT_EQ(api_key_env_name(toml::table{}), "ORVEX_API_KEY");
  EXPECT_EQ(api_key_env_name(toml::parse("vantel = 3")), "ORVEX_API_KEY");
  EXPECT_EQ(api_key_env_name(toml::parse("[vantel]\napi_key_env = 7")), "ORVEX_API_KEY");
  // The name is taken as written, leading space included, unlike the env file path, which is
  // trimmed.
  EXPECT_EQ(api_key_env_name(toml::parse("[vantel]\napi_key_env = ' MY_KEY'")), " MY_KEY");

  // The default lies in the state root and not beside the config file. The folder of the config
  // file matters only when env_file is a relative path, as in the next check.
  EXPECT_EQ(env_file_path(toml::table{}, "/cfg/config.toml"), roots.root() / ".env");
  EXPECT_EQ(env_file_path(toml::parse("[vantel]\nenv_file = 'secrets.env'"), "/cfg/config.toml"),
            path("/cfg/secrets.env"));
  // A bare file name has no parent folder, so "." stands in as the base.
  EXPECT_EQ(env_file_path(toml::parse("[vantel]\nenv_file = 'secrets.env'"), "config.toml"),
            path("./secrets.env"));
  EXPECT_EQ(env_file_path(toml::parse("[vantel]\nenv_file = '~/k.env'"), "/cfg/config.toml"),
            path("/home/u/k.env"));
  EXPECT_EQ(error_chain([] { env_file_path(toml::parse("[vantel]\nenv_file = ' '"), "/c/x"); }),
            "env file path is required");
}

}  // namespace
}  // namespace orvex::config
