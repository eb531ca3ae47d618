/*
 * Secrets are kept under a (service, account) pair by two implementations of one interface: one
 * rewrites a JSON file, the other calls libsecret through function pointers looked up at run time.
 * system_secret_store() chooses between them at each call. The loaded library, or the failure to
 * load it, is remembered for the life of the process, while the session bus is asked again each
 * time. Changes to the file go lock, read, edit in memory, replace; reads of it take no lock. In
 * both, failures surface as Error and an absent secret as an empty optional.
 */
#include "config/secret_store.h"

#include <dlfcn.h>

#include <fmt/format.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "config/file_io.h"
#include "core/error.h"
#include "core/file_lock.h"
#include "core/files.h"
#include "core/json.h"
#include "instance/environment.h"
#include "instance/instance.h"

namespace orvex::config {

namespace fs = std::filesystem;

// --- the file form ------------------------------------------------------------------------------

namespace {

// A missing file yields an empty object, so a first save starts from {} and a load finds nothing.
// Both changing methods read through here before they write, so the throw on a damaged file is
// what stops them from replacing it.
nlohmann::json read_store(const fs::path& file) {
  // A few keys and tokens; far more is refused.
  std::optional<std::string> text = read_outside_file_if_exists(file, 1 << 20);
  if (!text) return nlohmann::json::object();
  std::optional<nlohmann::json> value = json::try_parse_value(*text);
  // Checked down to the leaves, so that callers can use find() and get<std::string>() without type
  // tests: {"a": {"b": "c"}} passes, {"a": "c"} fails on the accounts and {"a": {"b": 1}} on the
  // secret.
  bool valid = value && value->is_object();
  if (valid) {
    for (const auto& [service, accounts] : value->items()) {
      valid = valid && accounts.is_object();
      if (!valid) break;
      for (const auto& [account, secret] : accounts.items()) valid = valid && secret.is_string();
    }
  }
  if (!valid) throw Error(fmt::format("secret store {} is damaged", file.string()));
  return *value;
}

// Takes no lock itself: the caller must hold the FileWriteLock from before its read_store() until
// this returns.
void write_store(const fs::path& file, const nlohmann::json& store) {
  create_parent_folders(file);
  replace_file(file, json::dump_pretty(store), kSecretFileMode);
}

}  // namespace

FileSecretStore::FileSecretStore(fs::path file) : file_(std::move(file)) {}

std::optional<std::string> FileSecretStore::load(std::string_view service, std::string_view account) {
  // The file is replaced whole by a rename: a read sees one whole version without the lock.
  const nlohmann::json store = read_store(file_);
  // find() rather than operator[]: on a const json, operator[] with a missing key is undefined
  // behaviour.
  auto accounts = store.find(std::string(service));
  if (accounts == store.end()) return std::nullopt;
  auto secret = accounts->find(std::string(account));
  if (secret == accounts->end()) return std::nullopt;
  return secret->get<std::string>();
}

void FileSecretStore::save(std::string_view service, std::string_view account, std::string_view secret) {
  create_parent_folders(file_);
  // Must come before the read. Two savers that both read {} would each write back only their own
  // account, and the later replacement would drop the earlier one.
  FileWriteLock lock(file_);
  nlohmann::json store = read_store(file_);
  // A service not yet present is inserted as null by the first [], and the second turns that null
  // into an object.
  store[std::string(service)][std::string(account)] = std::string(secret);
  write_store(file_, store);
}

void FileSecretStore::remove(std::string_view service, std::string_view account) {
  FileWriteLock lock(file_);
  nlohmann::json store = read_store(file_);
  auto accounts = store.find(std::string(service));
  // Nothing to remove, so the file is not rewritten. The end() test has to stay first, because
  // accounts is dereferenced after it.
  if (accounts == store.end() || !accounts->contains(std::string(account))) return;
  accounts->erase(std::string(account));
  // Drops a service with its last account: removing b from {"a": {"b": "c"}} leaves {}, not {"a":
  // {}}.
  if (accounts->empty()) store.erase(accounts);
  write_store(file_, store);
}

std::vector<std::string> FileSecretStore::accounts(std::string_view service) {
  const nlohmann::json store = read_store(file_);
  std::vector<std::string> out;
  auto accounts = store.find(std::string(service));
  if (accounts == store.end()) return out;
  for (const auto& [account, secret] : accounts->items()) out.push_back(account);
  return out;
}

fs::path default_secret_file() { return instance::state_root() / "secrets.json"; }

// --- the Secret Service form ----------------------------------------------------------------------
// libsecret and GIO are C libraries with a stable ABI; the few declarations used are repeated
// here so that neither is needed to build.

namespace {

using gboolean = int;
// GLib allocates and fills this object and the code here reads it in place, so field order and
// types must match GLib's. It is released through free_error, not delete.
struct GError {
  std::uint32_t domain;
  int code;
  char* message;
};

struct SecretSchemaAttribute {
  const char* name;
  int type;  // SECRET_SCHEMA_ATTRIBUTE_STRING = 0
};
// libsecret reads this memory directly: the 32 slots and the reserved tail are part of the layout
// even though nothing here sets the tail.
struct SecretSchema {
  const char* name;
  int flags;
  SecretSchemaAttribute attributes[32];
  int reserved;
  void* reserved1;
  void* reserved2;
  void* reserved3;
  void* reserved4;
  void* reserved5;
  void* reserved6;
  void* reserved7;
};

constexpr int kBusTypeSession = 2;
// Has the same value as kSearchAll but belongs to another flag set; the two are not
// interchangeable.
constexpr int kSchemaDontMatchName = 1 << 1;
constexpr int kSearchAll = 1 << 1;

// The pointers form two groups. Those up to object_unref are all set whenever secret_library()
// returns non-null; the listing group may be used only after testing search, which stands for all
// five.
struct SecretLibrary {
  void* handle = nullptr;
  // The variadic tail of lookup, store, clear and search takes attribute name and value pairs,
  // ended by a null pointer.
  char* (*lookup)(const SecretSchema*, void*, GError**, ...) = nullptr;
  gboolean (*store)(const SecretSchema*, const char*, const char*, const char*, void*, GError**, ...) = nullptr;
  gboolean (*clear)(const SecretSchema*, void*, GError**, ...) = nullptr;
  void (*free_password)(char*) = nullptr;
  void (*free_error)(GError*) = nullptr;
  // GIO, for asking the session bus whether a Secret Service runs.
  void* (*bus_get)(int, void*, GError**) = nullptr;
  void* (*call)(void*, const char*, const char*, const char*, const char*, void*, const void*, int, int, void*,
                GError**) = nullptr;
  void* (*variant_new)(const char*, ...) = nullptr;
  void (*variant_get)(void*, const char*, ...) = nullptr;
  void (*variant_unref)(void*) = nullptr;
  void (*object_unref)(void*) = nullptr;
  // Listing a service's accounts (libsecret 0.19 and later); null where the library is older.
  struct GList {
    void* data;
    GList* next;
    GList* prev;
  };
  GList* (*search)(const SecretSchema*, int, void*, GError**, ...) = nullptr;
  void* (*attributes_of)(void*) = nullptr;
  void* (*hash_lookup)(void*, const void*) = nullptr;
  void (*hash_unref)(void*) = nullptr;
  void (*list_free)(GList*) = nullptr;
};

// F is deduced from the field passed in, so the field's declared type is the sole statement of the
// symbol's signature. dlsym cannot check it; a wrong declaration shows up only when called.
template <class F>
bool bind(void* handle, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(handle, name));
  return out != nullptr;
}

// Loaded once; nullptr when either library or a symbol is missing.
const SecretLibrary* secret_library() {
  // The initialiser of a function-local static runs once even when threads race to the first call.
  // A nullptr is kept as well, so a library installed later is noticed only after a restart.
  static const SecretLibrary* loaded = []() -> const SecretLibrary* {
    static SecretLibrary lib;
    // RTLD_NOW resolves the library's undefined functions here, so a broken installation fails at
    // load and not in the middle of a call. On success the handles stay open, as the pointers in
    // lib depend on them.
    lib.handle = dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
    void* gio = dlopen("libgio-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!lib.handle || !gio) return nullptr;
    // The g_error_free, g_variant and g_object_unref symbols live in GLib and GObject; dlsym finds
    // them through the GIO handle because it also searches that library's dependencies.
    const bool ok = bind(lib.handle, "secret_password_lookup_sync", lib.lookup) &&
                    bind(lib.handle, "secret_password_store_sync", lib.store) &&
                    bind(lib.handle, "secret_password_clear_sync", lib.clear) &&
                    bind(lib.handle, "secret_password_free", lib.free_password) &&
                    bind(gio, "g_error_free", lib.free_error) && bind(gio, "g_bus_get_sync", lib.bus_get) &&
                    bind(gio, "g_dbus_connection_call_sync", lib.call) &&
                    bind(gio, "g_variant_new", lib.variant_new) && bind(gio, "g_variant_get", lib.variant_get) &&
                    bind(gio, "g_variant_unref", lib.variant_unref) && bind(gio, "g_object_unref", lib.object_unref);
    if (ok) {
      // Optional: without them the store cannot list a service's accounts.
      void* glib = dlopen("libglib-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
      const bool listing = glib && bind(lib.handle, "secret_password_search_sync", lib.search) &&
                           bind(lib.handle, "secret_retrievable_get_attributes", lib.attributes_of) &&
                           bind(glib, "g_hash_table_lookup", lib.hash_lookup) &&
                           bind(glib, "g_hash_table_unref", lib.hash_unref) && bind(glib, "g_list_free", lib.list_free);
      // The chain may stop after search was bound, for instance at a missing hash_lookup; clearing
      // search marks the whole group as absent.
      if (!listing) lib.search = nullptr;
    }
    return ok ? &lib : nullptr;
  }();
  return loaded;
}

// The session bus is only asked when one is advertised, so that no bus is launched on demand.
bool session_bus_advertised() {
  if (instance::env_raw("DBUS_SESSION_BUS_ADDRESS")) return true;
  std::optional<std::string> runtime = instance::env_raw("XDG_RUNTIME_DIR");
  std::error_code ec;
  // With XDG_RUNTIME_DIR=/run/user/1000 this looks for /run/user/1000/bus. The error_code overload
  // turns a failed check into false instead of an exception.
  return runtime && !runtime->empty() && fs::exists(fs::path(*runtime) / "bus", ec);
}

// Puts the question to the bus daemon, which does not start the service to answer it. A service
// that could be activated but is not running therefore counts as absent.
bool secret_service_runs(const SecretLibrary& lib) {
  if (!session_bus_advertised()) return false;
  GError* error = nullptr;
  void* bus = lib.bus_get(kBusTypeSession, nullptr, &error);
  if (!bus) {
    if (error) lib.free_error(error);
    return false;
  }
  // The argument tuple is a floating reference that the call consumes, so only the reply needs an
  // unref. The wait is limited to 2000 milliseconds.
  void* reply = lib.call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "NameHasOwner", lib.variant_new("(s)", "org.freedesktop.secrets"), "(b)", 0, 2000,
                         nullptr, &error);
  // Stays 0 when the call fails or times out, which makes the answer false.
  gboolean owned = 0;
  if (reply) {
    lib.variant_get(reply, "(b)", &owned);
    lib.variant_unref(reply);
  }
  if (error) lib.free_error(error);
  lib.object_unref(bus);
  return owned != 0;
}

const SecretSchema& schema() {
  static const SecretSchema value = [] {
    // Zero-filling matters: libsecret takes the first attribute with a null name as the end of the
    // list, here slot 2.
    SecretSchema s{};
    s.name = "dev.orvex.Desktop.Secret";
    // Items are matched by their attributes alone, whatever schema name they were stored under.
    s.flags = kSchemaDontMatchName;
    s.attributes[0] = {"service", 0};
    s.attributes[1] = {"account", 0};
    return s;
  }();
  return value;
}

class SecretServiceStore : public SecretStore {
 public:
  explicit SecretServiceStore(const SecretLibrary& lib) : lib_(lib) {}

  std::optional<std::string> load(std::string_view service, std::string_view account) override {
    // Copied because a string_view need not end in a NUL, which the C functions rely on.
    const std::string s(service), a(account);
    GError* error = nullptr;
    char* secret = lib_.lookup(&schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
    // Has to precede the null test: lookup returns null both for a failure and for a missing
    // secret, and only error tells them apart.
    check(error, "read", s, a);
    if (!secret) return std::nullopt;
    std::string out(secret);
    lib_.free_password(secret);
    return out;
  }

  void save(std::string_view service, std::string_view account, std::string_view secret) override {
    const std::string s(service), a(account), value(secret);
    const std::string label = fmt::format("{} ({})", s, a);
    GError* error = nullptr;
    // The label is just what a keyring program displays; the two attributes identify the item, so
    // saving the same pair again replaces it.
    lib_.store(&schema(), "default", label.c_str(), value.c_str(), nullptr, &error, "service", s.c_str(), "account",
               a.c_str(), nullptr);
    check(error, "store", s, a);
  }

  void remove(std::string_view service, std::string_view account) override {
    const std::string s(service), a(account);
    GError* error = nullptr;
    lib_.clear(&schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
    // clear reports a missing item through its return value and leaves error null, so removing an
    // absent secret passes.
    check(error, "remove", s, a);
  }

  std::vector<std::string> accounts(std::string_view service) override {
    const std::string s(service);
    if (!lib_.search) {
      throw Error(fmt::format("list the secrets of {} in the Secret Service", s))
          .caused_by(Error("the installed libsecret cannot search (0.19 or later is needed)"));
    }
    GError* error = nullptr;
    // Leaving out the account attribute matches every account of the service; without kSearchAll
    // only the first match would come back.
    SecretLibrary::GList* found = lib_.search(&schema(), kSearchAll, nullptr, &error, "service", s.c_str(), nullptr);
    check(error, "list", s, "every account");
    std::vector<std::string> out;
    for (SecretLibrary::GList* item = found; item; item = item->next) {
      void* attributes = lib_.attributes_of(item->data);
      if (!attributes) continue;
      // The string belongs to the attribute table, so it is copied before hash_unref can free it.
      if (const char* account = static_cast<const char*>(lib_.hash_lookup(attributes, "account"))) out.emplace_back(account);
      lib_.hash_unref(attributes);
    }
    // list_free releases the list nodes but not the items they point to, so each item is
    // unreferenced first.
    for (SecretLibrary::GList* item = found; item; item = item->next) lib_.object_unref(item->data);
    if (found) lib_.list_free(found);
    return out;
  }

  std::string_view kind() const override { return "secret-service"; }

 private:
  // Takes ownership of error. The message is copied out before free_error, since it is still
  // needed for the exception.
  void check(GError* error, std::string_view action, const std::string& service, const std::string& account) {
    if (!error) return;
    std::string cause = error->message ? error->message : "unknown error";
    lib_.free_error(error);
    throw Error(fmt::format("{} the secret of {} ({}) in the Secret Service", action, service, account))
        .caused_by(Error(cause));
  }

  const SecretLibrary& lib_;
};

}  // namespace

std::unique_ptr<SecretStore> secret_service_store() {
  const SecretLibrary* lib = secret_library();
  if (!lib || !secret_service_runs(*lib)) return nullptr;
  // The store keeps a reference to lib, which stays valid because the object behind it is a
  // static.
  return std::make_unique<SecretServiceStore>(*lib);
}

// Nothing is copied between the two stores: a secret saved to the file is not found while the
// Secret Service is the one chosen.
std::unique_ptr<SecretStore> system_secret_store() {
  if (std::unique_ptr<SecretStore> service = secret_service_store()) return service;
  return std::make_unique<FileSecretStore>(default_secret_file());
}

}  // namespace orvex::config
