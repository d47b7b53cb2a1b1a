#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

// The operating-system pieces behind the host's native services: the save dialog, the credential
// store and the mark on downloaded files. Free of toolkit types; on Linux the dialog and the store
// live in gtk/, the mark in linux/; the fakes are in the tests.
namespace tovel::platform {

// What the user answered in the save dialog.
struct SaveCancelled {};
struct SaveNotLocal {};  // the dialog chose something that is not a local file path
using SaveChoice = std::variant<SaveCancelled, SaveNotLocal, std::filesystem::path>;

// The system's save-file dialog. ask may be called from any thread; the backend shows the dialog
// on the main thread and calls answer exactly once, on any thread.
class SaveDialog {
 public:
  virtual ~SaveDialog() = default;
  virtual void ask(const std::string& suggested_name, std::function<void(SaveChoice)> answer) = 0;
};

// The per-user credential store. Each call may block on the system's service, so callers keep it
// off the main thread. Errors are the store's own description.
struct StoreError {
  std::string text;
};
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The value, nothing when no entry exists, or the store's error.
  virtual std::variant<std::optional<std::string>, StoreError> get(const std::string& account) = 0;
  virtual std::optional<StoreError> set(const std::string& account, const std::string& value) = 0;
  // Removing an entry that does not exist succeeds.
  virtual std::optional<StoreError> remove(const std::string& account) = 0;
};

// Marks a finished download as having come from the internet, where the system has such a mark.
// Failing is harmless: the file is kept either way.
class DownloadMark {
 public:
  virtual ~DownloadMark() = default;
  virtual void mark(const std::filesystem::path& file) = 0;
};

}  // namespace tovel::platform
