// Where the application keeps secrets that belong in a keychain (sign-in credentials): a small
// store of one secret per (service, account). On Linux it is the desktop's Secret Service through
// libsecret when one runs on the session bus, else a JSON file readable by the owner only (0600)
// in the state root. libsecret and GIO are loaded when first needed, so the program runs, with
// the file store, on machines that lack them. Secrets are never logged; errors name the service
// and account, never the secret.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::config {

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  /// The secret stored for (service, account), or nothing. Throws orvex::Error when the store
  /// cannot be read.
  virtual std::optional<std::string> load(std::string_view service, std::string_view account) = 0;
  /// Creates or replaces the secret. Throws orvex::Error on failure.
  virtual void save(std::string_view service, std::string_view account, std::string_view secret) = 0;
  /// Removes the secret; a missing one is success. Throws orvex::Error on failure.
  virtual void remove(std::string_view service, std::string_view account) = 0;
  /// The accounts that hold a secret of `service`, in no particular order. Throws orvex::Error
  /// when the store cannot be read.
  virtual std::vector<std::string> accounts(std::string_view service) = 0;
  /// "secret-service" or "file".
  virtual std::string_view kind() const = 0;
};

/// The file form: one JSON object {service: {account: secret}} in `file`, rewritten whole and
/// atomically with mode 0600 at every change. A file that is not such an object is reported
/// (never overwritten), so a damaged store cannot silently lose the other secrets. Every change is
/// a read-modify-write under the file's one write lock (core/file_lock.h): whichever object, thread
/// or process makes it, no change is lost to another made at the same time (the sign-in
/// credentials and the keys of optimizer runs share the file).
class FileSecretStore : public SecretStore {
 public:
  explicit FileSecretStore(std::filesystem::path file);

  std::optional<std::string> load(std::string_view service, std::string_view account) override;
  void save(std::string_view service, std::string_view account, std::string_view secret) override;
  void remove(std::string_view service, std::string_view account) override;
  std::vector<std::string> accounts(std::string_view service) override;
  std::string_view kind() const override { return "file"; }

  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
};

/// secrets.json in the state root.
std::filesystem::path default_secret_file();

/// The Secret Service store when libsecret can be loaded and a Secret Service owns its name on
/// the session bus; nothing otherwise.
std::unique_ptr<SecretStore> secret_service_store();

/// secret_service_store(), else a FileSecretStore on default_secret_file().
std::unique_ptr<SecretStore> system_secret_store();

}  // namespace orvex::config
