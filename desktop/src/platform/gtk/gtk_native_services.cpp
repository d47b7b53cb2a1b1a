/*
 * Provides the save dialog through GTK's native file chooser and the secret store through
 * libsecret. An ask creates an Ask record that travels through the main context to show_dialog and
 * then to on_response. on_response takes ownership, frees the record, and passes the chosen path,
 * a cancel, or a not-local choice to the callback. The three store functions share one schema and
 * a service attribute equal to the application id, and each turns a GError into a StoreError.
 */
#include "platform/gtk/gtk_native_services.hpp"

#include <libsecret/secret.h>

#include <string>

#include "lib/app_identity.hpp"

namespace tovel::gtk {

namespace {

struct Ask {
  GtkSaveDialog* owner;
  std::string name;
  std::function<void(platform::SaveChoice)> answer;
  // Filled in on the main thread just before the dialog is built.
  GtkWindow* parent;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Owning the Ask here frees it on every path. Any response other than accept, including closing
  // the dialog, counts as a cancel.
  std::unique_ptr<Ask> ask(static_cast<Ask*>(data));
  platform::SaveChoice choice = platform::SaveCancelled{};
  if (response == GTK_RESPONSE_ACCEPT) {
    GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
    char* path = file != nullptr ? g_file_get_path(file) : nullptr;
    if (path != nullptr) {
      choice = std::filesystem::path(path);
    } else {
      // A chosen file with no local path, such as one on a remote location, becomes SaveNotLocal.
      choice = platform::SaveNotLocal{};
    }
    g_free(path);
    if (file != nullptr) g_object_unref(file);
  }
  // Drops the reference that show_dialog created, before the answer runs.
  g_object_unref(dialog);
  ask->answer(std::move(choice));
}

// Returns G_SOURCE_REMOVE, so it runs once for each ask.
gboolean show_dialog(gpointer data) {
  auto* ask = static_cast<Ask*>(data);
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(nullptr, ask->parent, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // The user confirms replacing a file here; the file itself is replaced only once complete.
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  // When the user has no download folder, the chooser opens wherever GTK defaults to.
  if (const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) {
    gtk_file_chooser_set_current_folder(chooser, downloads);
  }
  gtk_file_chooser_set_current_name(chooser, ask->name.c_str());
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), ask);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  return G_SOURCE_REMOVE;
}

// SECRET_SCHEMA_DONT_MATCH_NAME lets items match by their attributes alone, not by schema name.
// The null entry ends the attribute list.
const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      "com.brenvask.tovel.Secret",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &kSchema;
}

const std::string& service() {
  // Built once on first use; its c_str() stays valid for the rest of the process.
  static const std::string kService(identity::kAppId);
  return kService;
}

platform::StoreError take(GError* error) {
  // The message is copied before the error is freed; a null message becomes an empty string.
  platform::StoreError e{error->message != nullptr ? error->message : ""};
  g_error_free(error);
  return e;
}

}  // namespace

void GtkSaveDialog::ask(const std::string& suggested_name, std::function<void(platform::SaveChoice)> answer) {
  auto* ask = new Ask{this, suggested_name, std::move(answer), nullptr};
  // Dialogs belong to the main thread; the window is looked up there too.
  g_main_context_invoke(nullptr, [](gpointer data) -> gboolean {
    auto* a = static_cast<Ask*>(data);
    a->parent = a->owner->parent_ ? a->owner->parent_() : nullptr;
    return show_dialog(a);
  }, ask);
}

// An error takes precedence over a value. No error and no value means there is no item, which is
// reported as an empty optional.
std::variant<std::optional<std::string>, platform::StoreError> LibsecretStore::get(const std::string& account) {
  GError* error = nullptr;
  gchar* value = secret_password_lookup_sync(schema(), nullptr, &error, "service", service().c_str(), "account",
                                             account.c_str(), nullptr);
  if (error != nullptr) return take(error);
  if (value == nullptr) return std::optional<std::string>();
  std::string out(value);
  // The value has already been copied into out before the free.
  secret_password_free(value);  // wipes the copy libsecret handed over
  return std::optional<std::string>(std::move(out));
}

std::optional<platform::StoreError> LibsecretStore::set(const std::string& account, const std::string& value) {
  GError* error = nullptr;
  const std::string label = "Tovel: " + account;
  // Storing with the same attributes in the default collection updates any existing item for that
  // account. The label is what keyring managers show.
  secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr, &error,
                             "service", service().c_str(), "account", account.c_str(), nullptr);
  if (error != nullptr) return take(error);
  return std::nullopt;
}

std::optional<platform::StoreError> LibsecretStore::remove(const std::string& account) {
  GError* error = nullptr;
  // False without an error means there was nothing to remove, which is success here.
  secret_password_clear_sync(schema(), nullptr, &error, "service", service().c_str(), "account", account.c_str(),
                             nullptr);
  if (error != nullptr) return take(error);
  return std::nullopt;
}

}  // namespace tovel::gtk
