/*
 * Runs the env-file functions on real files under a temporary root, from the parsing of one line
 * up to the choice between the process environment and the files. The write tests read each
 * accepted secret back with read_env_value, so writer and reader have to agree on blanks, quotes
 * and encoding. Reading reports trouble as an empty optional, while a refused write throws Error
 * and must leave the bytes on disk as they were.
 */
#include "config/env_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/error.h"
#include "support/files.h"
#include "support/roots.h"

namespace orvex::config {
namespace {

using std::filesystem::path;

using test::slurp;
using test::spit;
using test::mode_of;

// The cut is at the first '=', so `K=a=b` gives `a=b`. Blanks around both halves go first, then
// the quote characters at the ends of the value, paired or not. Blanks inside the quotes stay,
// because nothing is trimmed after that. `export` is a prefix only with a space behind it, and a
// leading '#' is not special.
TEST(EnvLine, Parsing) {
  struct Case {
    const char* line;
    // nullopt stands for a line without '='; `K=` still is an assignment, with an empty value.
    std::optional<std::pair<const char*, const char*>> parsed;
  };
  const Case cases[] = {
      {"A=1", {{"A", "1"}}},
      {"  export ORVEX_API_KEY =  'sk-123'  ", {{"ORVEX_API_KEY", "sk-123"}}},
      {"K=\"'mixed quotes'\"\"", {{"K", "mixed quotes"}}},
      {"K= \" inner blanks \" ", {{"K", " inner blanks "}}},
      {"K=a=b", {{"K", "a=b"}}},
      {"K=", {{"K", ""}}},
      {"K=''", {{"K", ""}}},
      {"#K=1", {{"#K", "1"}}},
      {"exportK=1", {{"exportK", "1"}}},
      {"export\tK=1", {{"export\tK", "1"}}},
      {"no assignment", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::optional<EnvAssignment> got = parse_env_line(c.line);
    // Has to be fatal: c.parsed is dereferenced below whenever got holds a value.
    ASSERT_EQ(got.has_value(), c.parsed.has_value());
    if (got) {
      EXPECT_EQ(got->key, c.parsed->first);
      EXPECT_EQ(got->value, c.parsed->second);
    }
  }
}

TEST(ReadEnvValue, FirstDefinitionDecides) {
  test::TempRoots roots;
  const path env = roots.root() / ".env";
  spit(env, "OTHER=x\r\nexport ORVEX_API_KEY = 'sk-1' \r\nORVEX_API_KEY=sk-2\n");
  EXPECT_EQ(read_env_value(env, "ORVEX_API_KEY"), "sk-1");
  EXPECT_EQ(read_env_value(env, "orvex_api_key"), std::nullopt);
  EXPECT_EQ(read_env_value(env, "OTHER"), "x");

  // An empty first definition still decides: the search does not go on to `K=later`, and the key
  // counts as unset. The second form is a lone double quote inside single quotes, which is
  // stripped down to nothing.
  for (const char* empty_first : {"K=\nK=later\n", "K='\"'\nK=later", "K= \nK=later"}) {
    spit(env, empty_first);
    EXPECT_EQ(read_env_value(env, "K"), std::nullopt) << empty_first;
  }

  // One byte that is not UTF-8 makes the whole file unreadable, which gives nullopt here and not
  // an exception.
  spit(env, "K=v\xff\n");
  EXPECT_EQ(read_env_value(env, "K"), std::nullopt);
  EXPECT_EQ(read_env_value(roots.root() / "missing.env", "K"), std::nullopt);
  EXPECT_EQ(read_env_value(roots.root(), "K"), std::nullopt);  // a folder
}

// The old definition is dropped, `export` form included, and the new one goes to the end. The
// blank line and the order of the others survive, but CRLF endings become LF.
TEST(WriteEnvSecret, ReplacesDefinitionsAndKeepsOtherLines) {
  test::TempRoots roots;
  const path env = roots.root() / ".env";
  spit(env, "A=1\r\n\r\nexport ORVEX_API_KEY='old'\r\nB=2\r\n");
  // Starts wider than 0600, so the mode check below shows that a rewrite narrows an existing file.
  std::filesystem::permissions(env, std::filesystem::perms(0644));
  write_env_secret(env, "ORVEX_API_KEY", "sk-new");
  EXPECT_EQ(slurp(env), "A=1\n\nB=2\nORVEX_API_KEY=sk-new\n");
  EXPECT_EQ(mode_of(env), 0600u);
  EXPECT_EQ(read_env_value(env, "ORVEX_API_KEY"), "sk-new");
}

TEST(WriteEnvSecret, NewFileIsPrivateFromTheStart) {
  test::TempRoots roots;
  const path env = roots.root() / "deep/folder/.env";
  // The missing parent folders are created on the way. Quotes inside the value are accepted
  // because the reader strips them only at the ends.
  write_env_secret(env, "K", "sk-'in'ner");
  EXPECT_EQ(slurp(env), "K=sk-'in'ner\n");
  EXPECT_EQ(mode_of(env), 0600u);
  EXPECT_EQ(read_env_value(env, "K"), "sk-'in'ner");
  // A temporary file that outlived the write would show up here, with the secret possibly in it.
  for (const auto& entry : std::filesystem::directory_iterator(env.parent_path())) {
    EXPECT_EQ(entry.path().filename(), ".env") << "left behind: " << entry.path();
  }
}

TEST(WriteEnvSecret, ModeIsExactUnderAnyUmask) {
  test::TempRoots roots;
  const path env = roots.root() / ".env";
  // This mask also takes the owner's write bit: a file created with 0600 would end up as 0400. The
  // umask belongs to the whole process, so it is put back before anything is checked.
  const mode_t saved = ::umask(0277);
  write_env_secret(env, "K", "v");
  ::umask(saved);
  EXPECT_EQ(mode_of(env), 0600u);
  EXPECT_EQ(read_env_value(env, "K"), "v");
}

TEST(WriteEnvSecret, RefusesWhatCouldNotBeReadBack) {
  test::TempRoots roots;
  const path env = roots.root() / ".env";
  spit(env, "A=1\n");
  struct Case {
    const char* name;
    const char* value;
  };
  // A line break would start a second assignment, `K=J` would read back as key `K` with value
  // `J=v`, and `export K` would read back as `K`.
  const Case cases[] = {
      {"K", "sk\nINJECTED=1"}, {"K", "sk\r"}, {"K=J", "v"},   {"", "v"},
      {" K", "v"},             {"K\n", "v"},  {"export K", "v"},
      // Not UTF-8: the file would become unreadable, and every secret in it with it.
      {"K\xff", "v"},          {"K", "caf\xe9"},
      // The reader would trim or strip these, or take the value as unset.
      {"K", "'quoted'"},        {"K", "sk\""},  {"K", " sk"}, {"K", "sk\t"},
      {"K", "sk\xc2\xa0"},      {"K", ""},
  };
  for (const Case& c : cases) {
    EXPECT_THROW(write_env_secret(env, c.name, c.value), Error) << c.name << " " << c.value;
  }
  // One comparison after the loop is enough: a write by any of the refused cases would have
  // changed these bytes.
  EXPECT_EQ(slurp(env), "A=1\n");
  EXPECT_EQ(read_env_value(env, "A"), "1");
}

TEST(WriteEnvSecret, UnreadableFileKeepsItsLines) {
  test::TempRoots roots;
  const path env = roots.root() / ".env";
  spit(env, "A=caf\xe9\nB=2\n");
  // The write has to carry the other lines over, which it cannot do for a file it cannot decode,
  // so it fails before touching it.
  EXPECT_THROW(write_env_secret(env, "K", "v"), Error);
  EXPECT_EQ(slurp(env), "A=caf\xe9\nB=2\n");

  remove_env_secret(env, "B");  // unreadable: left alone, no error
  EXPECT_EQ(slurp(env), "A=caf\xe9\nB=2\n");
}

TEST(RemoveEnvSecret, RemovesEveryDefinition) {
  test::TempRoots roots;
  const path env = roots.root() / ".env";
  spit(env, "K=1\nA=x\r\nexport K=2\nno equals\n");
  remove_env_secret(env, "K");
  EXPECT_EQ(slurp(env), "A=x\nno equals\n");
  EXPECT_EQ(mode_of(env), 0600u);

  // Removing the only line leaves an empty file in place; the file itself is not deleted.
  spit(env, "A=x");
  remove_env_secret(env, "A");
  EXPECT_TRUE(std::filesystem::exists(env));
  EXPECT_EQ(std::filesystem::file_size(env), 0u);
  EXPECT_EQ(mode_of(env), 0600u);

  // With nothing to remove, neither the file nor its parent folder is created.
  const path missing = roots.root() / "none/.env";
  remove_env_secret(missing, "A");
  EXPECT_FALSE(std::filesystem::exists(missing.parent_path()));
}

TEST(ResolveSecret, EnvironmentThenEnvFile) {
  test::TempRoots roots;
  const path env = roots.root() / ".env";
  spit(env, "ORVEX_API_KEY=from-file\n");

  EXPECT_EQ(resolve_secret("ORVEX_API_KEY", env).value, "from-file");
  EXPECT_EQ(resolve_secret("ORVEX_API_KEY", env).source, env.string());

  // A variable that is blank or not UTF-8 counts as unset, so the file is asked next.
  roots.env().set("ORVEX_API_KEY", "   ");
  EXPECT_EQ(resolve_secret("ORVEX_API_KEY", env).source, env.string());
  roots.env().set("ORVEX_API_KEY", "bad\xff");
  EXPECT_EQ(resolve_secret("ORVEX_API_KEY", env).value, "from-file");

  // Blanks only matter for deciding whether the variable is set; a usable value is returned
  // untrimmed.
  roots.env().set("ORVEX_API_KEY", " sk-env ");
  SecretLookup found = resolve_secret("ORVEX_API_KEY", env);
  EXPECT_EQ(found.value, " sk-env ");
  EXPECT_EQ(found.source, "process environment");

  SecretLookup none = resolve_secret("UNSET_KEY_FOR_TEST", env);
  EXPECT_FALSE(none.value);
  EXPECT_FALSE(none.source);
}

TEST(ResolveOpenRouterSecret, FallsBackToTheStateRootEnvFile) {
  test::TempRoots roots;
  // TempRoots sets this override, and with it in place the home folder's env file is not
  // consulted.
  roots.env().unset("ORVEX_DESKTOP_DATA_ROOT");
  const path state_env = roots.home() / ".orvex-desktop/.env";
  std::filesystem::create_directories(state_env.parent_path());
  spit(state_env, "OPENROUTER_API_KEY=or-state\n");
  const path backend_env = roots.root() / "backend.env";
  spit(backend_env, "OTHER=1\n");

  SecretLookup fallback = resolve_openrouter_secret(backend_env);
  EXPECT_EQ(fallback.value, "or-state");
  EXPECT_EQ(fallback.source, state_env.string());

  // The backend's env file is the fallback itself (spelled differently): nothing more to read.
  spit(state_env, "OTHER=1\n");
  EXPECT_FALSE(resolve_openrouter_secret(roots.home() / ".orvex-desktop/./.env").value);

  // With the key in both files the backend's own file wins, and the process environment below wins
  // over both.
  spit(state_env, "OPENROUTER_API_KEY=or-state\n");
  spit(backend_env, "OPENROUTER_API_KEY=or-backend\n");
  EXPECT_EQ(resolve_openrouter_secret(backend_env).value, "or-backend");

  roots.env().set("OPENROUTER_API_KEY", "or-env");
  EXPECT_EQ(resolve_openrouter_secret(backend_env).source, "process environment");
}

TEST(ResolveOpenRouterSecret, NoFallbackUnderADataRootOverride) {
  test::TempRoots roots;  // sets ORVEX_DESKTOP_DATA_ROOT
  const path state_env = roots.home() / ".orvex-desktop/.env";
  std::filesystem::create_directories(state_env.parent_path());
  spit(state_env, "OPENROUTER_API_KEY=or-state\n");
  // backend.env is never created here, so an empty result means that the key in the home folder
  // was not picked up.
  EXPECT_FALSE(resolve_openrouter_secret(roots.root() / "backend.env").value);
}

}  // namespace
}  // namespace orvex::config
