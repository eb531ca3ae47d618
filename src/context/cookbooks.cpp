#include "context/cookbooks.h"

#include <signal.h>

#include <algorithm>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "context/io_failure.h"
#include "core/cancellation.h"
#include "core/digest.h"
#include "core/error.h"
#include "core/files.h"
#include "core/process.h"
#include "core/text.h"
#include "core/time.h"
#include "core/worker_pool.h"
#include "instance/environment.h"
#include "instance/instance.h"

namespace orvex::context {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCancelledText = "Cookbook installation cancelled";

// The one install of the process: whether one runs, and how to stop it. A cancel with no
// install running stops nothing; the next install starts with a fresh stop source.
class InstallGate {
 public:
  std::stop_token begin() {
    std::lock_guard lock(mutex_);
    if (running_) throw Error("a cookbook installation is already running");
    running_ = true;
    stop_ = std::stop_source();
    return stop_.get_token();
  }
  void end() {
    std::lock_guard lock(mutex_);
    running_ = false;
  }
  void cancel() {
    std::lock_guard lock(mutex_);
    if (running_) stop_.request_stop();
  }

 private:
  std::mutex mutex_;
  bool running_ = false;
  std::stop_source stop_;
};

InstallGate& gate() {
  static InstallGate instance;
  return instance;
}

// Git must never wait for a password on a terminal nobody watches.
SpawnOptions git_options() {
  SpawnOptions options;
  options.std_in = Stdio::null();
  options.set_env("GIT_TERMINAL_PROMPT", "0");
  return options;
}

[[noreturn]] void fail_io(const std::error_code& ec) { throw Error(detail::io_text(ec)); }

fs::path staging_folder() { return cookbook_root() / "installing"; }

// The phase a cookbook settles in when no install is under way.
std::string resting_phase(const CookbookContext& cookbook) { return cookbook.installed ? "installed" : "off"; }

bool is_commit_id(std::string_view text) {
  return (text.size() == 40 || text.size() == 64) &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The fetched tree may hold symbolic links; one that leads out of the checkout would let a reader
// of the cookbook reach the user's other files, so such a tree is refused.
void require_contained(const fs::path& checkout) {
  std::error_code ec;
  fs::recursive_directory_iterator it(checkout, ec);
  if (ec) fail_io(ec);
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) fail_io(ec);
    const fs::directory_entry& entry = *it;
    if (entry.path().filename() == ".git" && it.depth() == 0) {
      it.disable_recursion_pending();
      continue;
    }
    if (entry.is_symlink(ec) && !is_inside_root(checkout, entry.path())) {
      throw Error(fmt::format("the cookbook checkout holds a link that leads outside it: {}",
                              entry.path().lexically_relative(checkout).string()));
    }
  }
  if (ec) fail_io(ec);
}

void install_worker(std::stop_token stop) {
  update_settings([](ContextSettings& settings) {
    settings.cookbooks.phase = "cloning";
    settings.cookbooks.detail = "Fetching the public cookbook pin";
  });
  const fs::path root = cookbook_root();
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) fail_io(ec);
  const fs::path staging = staging_folder();
  if (fs::exists(fs::symlink_status(staging, ec))) {
    fs::remove_all(staging, ec);
    if (ec) fail_io(ec);
  }
  clone_cancellable(staging, stop);
  git(staging, {"sparse-checkout", "set", "--no-cone", "/skills/", "/cookbooks/", "!/**/runs/"});
  git(staging, {"checkout"});
  const std::string pin = git(staging, {"rev-parse", "HEAD"});
  if (!is_commit_id(pin)) throw Error(fmt::format("git named no commit for the checkout: `{}`", pin));
  require_contained(staging);

  const fs::path checkout = root / pin;
  if (fs::exists(fs::symlink_status(checkout, ec))) {
    fs::remove_all(checkout, ec);
    if (ec) fail_io(ec);
  }
  fs::rename(staging, checkout, ec);
  if (ec) fail_io(ec);

  CookbookContext installed;
  installed.enabled = true;
  installed.installed = true;
  installed.phase = "ready";
  installed.pin = pin;
  installed.digest = sha256_prefixed(pin);
  installed.path = checkout.string();
  installed.last_fetch = time::now_rfc3339();
  update_settings([&](ContextSettings& settings) { settings.cookbooks = installed; });
}

// Records how a failed install ended: a cancellation returns the cookbook to its resting phase,
// anything else shows as an error with the failure's text. A failure to record is ignored; the
// caller reports the install's own failure.
void record_failure(const Error& failure) {
  std::error_code ec;
  if (fs::is_directory(staging_folder(), ec)) fs::remove_all(staging_folder(), ec);
  const bool cancelled = error_is<Cancelled>(failure);
  try {
    update_settings([&](ContextSettings& settings) {
      CookbookContext& cookbook = settings.cookbooks;
      if (cancelled) {
        cookbook.phase = resting_phase(cookbook);
        cookbook.detail = std::string(kCancelledText);
      } else {
        cookbook.phase = "error";
        cookbook.detail = failure.message();
      }
    });
  } catch (const std::exception&) {
  }
}

}  // namespace

std::string cookbook_repository() {
  std::optional<std::string> value = instance::env_text(kCookbookRepositoryVariable);
  if (!value || value->empty()) return std::string(kDefaultCookbookRepository);
  return *value;
}

fs::path cookbook_root() { return fs::absolute(instance::state_root() / "cookbooks"); }

std::string git(const std::optional<fs::path>& folder, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"git"};
  if (folder) {
    argv.push_back("-C");
    argv.push_back(folder->string());
  }
  argv.insert(argv.end(), args.begin(), args.end());
  RunOutput output;
  try {
    output = run_to_completion(argv, git_options(), std::nullopt);
  } catch (const Error& e) {
    throw Error("could not run git").caused_by(e);
  }
  if (!output.status.success()) throw Error(std::string(trim(utf8_lossy(output.err))));
  return std::string(trim(utf8_lossy(output.out)));
}

void clone_cancellable(const fs::path& destination, std::stop_token stop) {
  SpawnOptions options = git_options();
  options.std_out = Stdio::inherit();
  options.std_err = Stdio::inherit();
  options.group = ProcessGroup::own;
  Child child = [&] {
    try {
      return spawn({"git", "clone", "--filter=blob:none", "--depth", "1", "--no-checkout", cookbook_repository(),
                    destination.string()},
                   options);
    } catch (const Error& e) {
      throw Error("could not start git clone").caused_by(e);
    }
  }();
  std::optional<ExitStatus> status = child.wait_until(Child::TimePoint::max(), stop);
  if (!status) {
    // git works through helper processes (the transport, index-pack); end them all.
    child.signal_group(SIGKILL);
    child.kill();
    child.wait();
    throw Error::typed(Cancelled{}, std::string(kCancelledText));
  }
  if (!status->success()) throw Error("git clone failed");
}

ContextSnapshot context_cookbooks_install(std::string_view workspace) {
  require_workspace(workspace);
  const std::stop_token cancel = gate().begin();
  struct Release {
    ~Release() { gate().end(); }
  } release;

  auto work = [cancel](std::stop_token pool_stop) {
    // Either a cancel or the pool's shutdown at exit ends the clone.
    std::stop_source stop;
    std::stop_callback on_cancel(cancel, [&] { stop.request_stop(); });
    std::stop_callback on_exit(pool_stop, [&] { stop.request_stop(); });
    install_worker(stop.get_token());
  };
  try {
    // A page command already has a task thread of its own: the install waits there. Any other
    // caller hands it to a new one, so that it never waits on a thread that others need.
    if (on_task_thread()) {
      work(std::stop_token());
    } else {
      process_pool().spawn_blocking(work).get();
    }
  } catch (...) {
    Error failure = to_error(std::current_exception());
    record_failure(failure);
    throw failure;
  }
  return snapshot(workspace);
}

ContextSnapshot context_cookbooks_cancel(std::string_view workspace) {
  require_workspace(workspace);
  gate().cancel();
  update_settings([](ContextSettings& settings) {
    settings.cookbooks.phase = resting_phase(settings.cookbooks);
    settings.cookbooks.detail = "Cancellation requested";
  });
  return snapshot(workspace);
}

ContextSnapshot context_cookbooks_set_enabled(std::string_view workspace, bool enabled) {
  require_workspace(workspace);
  update_settings([&](ContextSettings& settings) {
    CookbookContext& cookbook = settings.cookbooks;
    if (enabled) {
      std::error_code ec;
      if (!cookbook.installed || !cookbook.path || !fs::is_directory(*cookbook.path, ec)) {
        throw Error("cookbook pin is not ready");
      }
      cookbook.enabled = true;
      cookbook.phase = "ready";
    } else {
      cookbook.enabled = false;
      cookbook.phase = resting_phase(cookbook);
    }
  });
  return snapshot(workspace);
}

ContextSnapshot context_cookbooks_uninstall(std::string_view workspace) {
  require_workspace(workspace);
  update_settings([](ContextSettings& settings) {
    if (const std::optional<std::string>& named = settings.cookbooks.path) {
      // Resolved first, so that neither ".." nor a link can lead the removal out of the root.
      std::optional<fs::path> folder;
      try {
        const fs::path root = weakly_canonical_path(cookbook_root());
        const fs::path resolved = weakly_canonical_path(*named);
        if (resolved != root && path_is_within(root, resolved)) folder = resolved;
      } catch (const Error&) {
      }
      std::error_code ec;
      if (folder && fs::is_directory(fs::symlink_status(*folder, ec))) {
        fs::remove_all(*folder, ec);
        if (ec) detail::throw_io(ec);
      }
    }
    settings.cookbooks = CookbookContext{};
  });
  return snapshot(workspace);
}

}  // namespace orvex::context
