#pragma once

#include <gtk/gtk.h>

#include <functional>

#include "platform/native_services.hpp"

namespace tovel::gtk {

// The save dialog: GTK's native file chooser, shown on the main thread over the main window.
class GtkSaveDialog final : public platform::SaveDialog {
 public:
  // parent answers the window the dialog belongs to (null before the window exists).
  explicit GtkSaveDialog(std::function<GtkWindow*()> parent) : parent_(std::move(parent)) {}
  void ask(const std::string& suggested_name, std::function<void(platform::SaveChoice)> answer) override;

 private:
  std::function<GtkWindow*()> parent_;
};

// The credential store: the desktop's Secret Service through libsecret, one item per key with
// the attributes service = the application identifier and account = the key.
class LibsecretStore final : public platform::SecretStore {
 public:
  std::variant<std::optional<std::string>, platform::StoreError> get(const std::string& account) override;
  std::optional<platform::StoreError> set(const std::string& account, const std::string& value) override;
  std::optional<platform::StoreError> remove(const std::string& account) override;
};

}  // namespace tovel::gtk
