#pragma once

#include <string>

#include "platform/native_services.hpp"

// The secret store on Windows: one generic credential of the current user's Credential Manager
// per entry, named by the application identifier and the entry's key, its value the UTF-8 text.
// The credential stays on this machine (it does not roam with the profile).
namespace tovel::win32 {

class CredentialStore final : public platform::SecretStore {
 public:
  // service is the application identifier in the host; the tests use a name of their own.
  explicit CredentialStore(std::string service) : service_(std::move(service)) {}

  std::variant<std::optional<std::string>, platform::StoreError> get(const std::string& account) override;
  std::optional<platform::StoreError> set(const std::string& account, const std::string& value) override;
  std::optional<platform::StoreError> remove(const std::string& account) override;

  // The credential's target name for one key.
  std::string target(const std::string& account) const { return service_ + "/" + account; }

 private:
  std::string service_;
};

}  // namespace tovel::win32
