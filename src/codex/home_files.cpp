/*
 * Fills a conversation's home with what its agent works from: AGENTS.md, skills, config.toml and
 * auth.json. Both ensure_home forms fetch the shared context and end in write_home, which runs the
 * steps in a fixed order. The provider class decides the login file: write_subscription_auth
 * stores tokens, while settle_api_key_auth sees to a placeholder key. settle_api_key_auth and
 * scrub_oauth_auth_files recognise earlier files by searching their text, so the marks they look
 * for must match what is written.
 */
#include "codex/home_files.h"

#include <nlohmann/json.hpp>

#include "codex/credentials.h"
#include "codex/home.h"
#include "codex/home_config.h"
#include "codex/home_skills.h"
#include "codex/provider.h"
#include "context/agent_home.h"
#include "context/skills.h"
#include "core/error.h"
#include "core/files.h"
#include "core/private_files.h"
#include "core/json.h"
#include "core/report.h"
#include "core/time.h"
#include "instance/instance.h"

namespace orvex::codex::home {

namespace {

constexpr const char* kAuthFile = "auth.json";
// Must match the output of auth.dump(2) in write_subscription_auth to the character, including the
// space after the colon; a compact dump would have none and would not be recognised.
constexpr std::string_view kSubscriptionMark = R"("auth_mode": "chatgpt")";
// Has to equal the line that agent_config_text writes for this provider name, spacing and quotes
// included.
constexpr std::string_view kSubscriptionProviderLine = R"(model_provider = "openai-codex-oauth")";

// The agent may rewrite anything in its home; its auth.json and config.toml are small.
constexpr std::uint64_t kMaxHomeFileBytes = 1 << 20;

// A missing file and a failed read both give "", so a search in the result finds no mark, and the
// callers treat such a file as one without it.
std::string readable_text(const std::filesystem::path& path) {
  try {
    return read_outside_file_if_exists(path, kMaxHomeFileBytes).value_or("");
  } catch (...) {
    return "";
  }
}

void write_whole(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  write_file_atomic(path, text);
}

// May run again on an existing home: folders are created only when missing, and AGENTS.md, the
// skill files and config.toml are written anew. A step that throws leaves the earlier ones in
// place.
void write_home(const std::filesystem::path& home, const CodexSessionStartRequest& request,
                const context::AgentHomeContext& context, const ToolServerSetting& tools) {
  // The agent keeps the whole conversation and its logs here: the home is its owner's alone.
  make_private_folder(home);
  std::filesystem::create_directories(home / "sessions");
  write_whole(home / "AGENTS.md", context.agents_md);

  const std::filesystem::path skills = home / "skills";
  for (std::string_view id : builtin_skill_ids()) {
    std::filesystem::create_directories(skills / id);
    if (std::optional<std::string_view> text = context::skills::bundled_skill_content(id)) {
      write_whole(skills / id / "SKILL.md", *text);
    }
    // The slash keeps one id from matching another that it begins: "doc/" does not take in
    // "docs/a.md".
    const std::string prefix = std::string(id) + "/";
    for (const SkillFile& file : home_skill_files()) {
      if (file.path.starts_with(prefix)) write_whole(skills / file.path, file.text);
    }
  }
  // Comes after the built-in skills are written, so the context's choices act on a complete
  // folder.
  context::apply_skills(context, skills);

  std::string config = agent_config_text(request, home);
  // Written before auth.json because scrub_oauth_auth_files picks homes by their config.toml: the
  // provider line is on disk before any tokens are. The second write below adds the tool servers
  // once the login is settled.
  write_whole(home / "config.toml", config);
  if (provider_class(request.provider_name) == ProviderClass::CodexOauth) {
    // The key is parsed before the write begins, so a key that cannot be read throws and leaves
    // auth.json as it was.
    write_subscription_auth(home, subscription_tokens(request.api_key));
  } else {
    settle_api_key_auth(home);
  }
  ToolServerSetting setting = tools;
  // Both sides must agree. This matters for the ensure_home form that takes its own setting, which
  // may say enabled while the context has the bundled tools off.
  setting.enabled = setting.enabled && context.bundled_tools;
  write_whole(home / "config.toml", tool_server_entries(std::move(config), setting));
}

}  // namespace

// Only orvex's Error is turned into the general message; any other exception passes through
// unchanged.
SubscriptionTokens subscription_tokens(const std::string& api_key) {
  SubscriptionCredential credential;
  try {
    credential = credential_from_json(api_key);
  } catch (const Error&) {
    // The reader's message may quote a value of the key, so the reason stays general.
    throw Error("ChatGPT subscription credential was unavailable")
        .caused_by(Error("the key is not the stored credential's JSON form"));
  }
  return SubscriptionTokens{credential.access_token, credential.account_id, credential.id_token,
                            credential.last_refresh_ms};
}

ToolServerSetting tool_server_setting(const std::string& session_id, bool bundled_tools) {
  ToolServerSetting setting;
  std::error_code ec;
  const std::filesystem::path running = std::filesystem::read_symlink("/proc/self/exe", ec);
  // When the link cannot be read the folder stays unset, and tool_server_entries then adds
  // nothing, even though the build folder is set.
  if (!ec) setting.executable_folder = running.parent_path();
  setting.build_folder = std::filesystem::path(ORVEX_TOOL_BUILD_DIR);
  setting.enabled = bundled_tools;
  setting.connection_file = instance::data_root() / "visuals-ipc.json";
  setting.session_id = session_id;
  setting.app_name = instance::display_name();
  setting.bundle_id = instance::bundle_id().value_or("");
  return setting;
}

// The context is fetched once and used for both the files and the tool switch, so the two cannot
// disagree within one call.
void ensure_home(const std::filesystem::path& home, const CodexSessionStartRequest& request) {
  const context::AgentHomeContext context = context::agent_home_context();
  write_home(home, request, context, tool_server_setting(request.session_id, context.bundled_tools));
}

void ensure_home(const std::filesystem::path& home, const CodexSessionStartRequest& request,
                 const ToolServerSetting& tools) {
  write_home(home, request, context::agent_home_context(), tools);
}

// The id passes through safe_component, so a slash or dots in it cannot add path steps: every home
// lies directly under "homes".
std::filesystem::path home_path(const std::filesystem::path& root, const std::string& session_id) {
  return root / "homes" / safe_component(session_id);
}

std::filesystem::path oauth_auth_path(const std::string& session_id) {
  return home_path(codex_root(), session_id) / kAuthFile;
}

// Being noexcept, it must let nothing out, or the process would end. Building or sending the
// report can throw as well, hence the inner try; a failure there is dropped.
void keep_private(const std::filesystem::path& home) noexcept {
  try {
    narrow_tree_to_owner(home);
  } catch (...) {
    try {
      report("narrow agent home " + home.string() + ": " + to_error(std::current_exception()).chain());
    } catch (...) {
    }
  }
}

// With replace, the mode becomes exactly owner read and write, whatever it was before. A failure
// throws.
void set_private_file(const std::filesystem::path& path) {
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace);
}

void write_subscription_auth(const std::filesystem::path& home, const SubscriptionTokens& tokens) {
  // last_refresh starts as null so that the key is present even when the time cannot be formatted.
  nlohmann::json auth = {
      {"auth_mode", "chatgpt"},
      {"last_refresh", nullptr},
      {"tokens",
       {{"access_token", tokens.access_token},
        {"account_id", tokens.account_id},
        {"id_token", tokens.id_token},
        {"refresh_token", kPlaceholderSecret}}}};
  if (std::optional<std::string> at = time::format_rfc3339_millis(tokens.last_refresh_ms)) auth["last_refresh"] = *at;
  // Created owner-only before any byte is written, then set so whatever the umask left.
  const std::filesystem::path path = home / kAuthFile;
  // dump runs before the write starts, so a token that is not valid UTF-8 throws while the old
  // file is still whole.
  write_file_atomic(path, auth.dump(2), 0600);
  set_private_file(path);
}

// Three cases: no auth.json gets the placeholder, one with the subscription mark is replaced by
// it, and any other is left alone. A home that moves from a subscription to a key thus loses its
// old tokens.
void settle_api_key_auth(const std::filesystem::path& home) {
  const std::filesystem::path path = home / kAuthFile;
  std::error_code ec;
  if (std::filesystem::exists(path, ec) && readable_text(path).find(kSubscriptionMark) == std::string::npos) return;
  write_file_atomic(path, nlohmann::json{{"OPENAI_API_KEY", kPlaceholderSecret}}.dump(2) + "\n");
}

// Removes the login file from homes whose config.toml names the subscription provider; the others
// keep theirs. No "homes" folder means nothing to do, and the first file that cannot be removed
// ends the walk with an Error.
void scrub_oauth_auth_files(const std::filesystem::path& root) {
  std::error_code ec;
  std::filesystem::directory_iterator homes(root / "homes", ec);
  if (ec) return;
  for (; homes != std::filesystem::directory_iterator(); homes.increment(ec)) {
    if (ec) return;  // the listing broke off: what is left cannot be read
    const std::filesystem::path home = homes->path();
    if (readable_text(home / "config.toml").find(kSubscriptionProviderLine) == std::string::npos) continue;
    // Kept apart from ec, which belongs to the listing, so a failed removal is not mistaken for a
    // broken listing.
    std::error_code removed;
    std::filesystem::remove(home / kAuthFile, removed);
    if (removed && removed != std::errc::no_such_file_or_directory) {
      throw Error("remove " + (home / kAuthFile).string() + ": " + removed.message());
    }
  }
}

}  // namespace orvex::codex::home
