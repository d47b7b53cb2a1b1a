/*
 * Keeps each secret as a generic Credential Manager credential whose target comes from
 * target(account). get copies a secret out, set writes or replaces it, and remove deletes it. A
 * missing credential is never an error: get gives nothing and remove succeeds. Every other failure
 * becomes a StoreError holding the system's sentence for the last error.
 */
#include "platform/win32/credential_store.hpp"

#include <windows.h>
#include <wincred.h>

#include "platform/win32/wide.hpp"

namespace tovel::win32 {

namespace {

// Reads the thread's last error, so it must run right after the failing Cred call, before any
// other system call can change it.
platform::StoreError last_store_error() { return platform::StoreError{last_error_message()}; }

}  // namespace

std::variant<std::optional<std::string>, platform::StoreError> CredentialStore::get(const std::string& account) {
  PCREDENTIALW credential = nullptr;
  if (!CredReadW(widen(target(account)).c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
    if (GetLastError() == ERROR_NOT_FOUND) return std::optional<std::string>();
    return last_store_error();
  }
  // The blob is taken byte for byte, so the text comes back exactly as set wrote it, embedded NULs
  // included.
  std::string value(reinterpret_cast<const char*>(credential->CredentialBlob), credential->CredentialBlobSize);
  // The store hands over its own copy of the secret; wipe it before giving it back.
  SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
  CredFree(credential);
  return std::optional<std::string>(std::move(value));
}

std::optional<platform::StoreError> CredentialStore::set(const std::string& account, const std::string& value) {
  if (value.size() > CRED_MAX_CREDENTIAL_BLOB_SIZE) {
    return platform::StoreError{"the value is longer than the Credential Manager keeps (" +
                                std::to_string(CRED_MAX_CREDENTIAL_BLOB_SIZE) + " bytes)"};
  }
  auto name = widen(target(account));
  auto user = widen(account);
  CREDENTIALW credential{};
  credential.Type = CRED_TYPE_GENERIC;
  // TargetName and UserName point into name and user, which must stay alive until CredWriteW
  // returns.
  credential.TargetName = name.data();
  credential.UserName = user.data();
  credential.CredentialBlobSize = static_cast<DWORD>(value.size());
  // An empty value is written as a zero-length blob with no pointer.
  credential.CredentialBlob = value.empty() ? nullptr : reinterpret_cast<LPBYTE>(const_cast<char*>(value.data()));
  credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
  // CredWrite replaces an existing credential of the same target and type.
  if (!CredWriteW(&credential, 0)) return last_store_error();
  return std::nullopt;
}

std::optional<platform::StoreError> CredentialStore::remove(const std::string& account) {
  if (!CredDeleteW(widen(target(account)).c_str(), CRED_TYPE_GENERIC, 0)) {
    if (GetLastError() == ERROR_NOT_FOUND) return std::nullopt;
    return last_store_error();
  }
  return std::nullopt;
}

}  // namespace tovel::win32
