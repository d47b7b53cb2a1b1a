/*
 * Opens URLs with the desktop's default handler and registers the deep-link scheme through a
 * per-user desktop entry. register_deep_link_scheme writes the entry only when its text has
 * changed, using a temporary file and a rename. It then makes that entry the default for the
 * x-scheme-handler type.
 */
#include "platform/gtk/gtk_system.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <fstream>
#include <system_error>

#include "lib/app_identity.hpp"
#include "platform/linux/desktop_entry.hpp"

namespace tovel::gtk {

bool GioOpener::open(const std::string& url) {
  GError* error = nullptr;
  const gboolean ok = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error);
  // The GError is freed unread; only the success flag reaches the caller.
  if (error != nullptr) g_error_free(error);
  return ok;
}

bool register_deep_link_scheme(const std::filesystem::path& executable) {
  auto text = linux_os::deep_link_entry_text(executable.string());
  // Without entry text, nothing is written or registered.
  if (!text) return false;
  const std::filesystem::path folder = std::filesystem::path(g_get_user_data_dir()) / "applications";
  const std::string file_name = std::string(identity::kAppId) + ".desktop";
  const auto file = folder / file_name;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return false;
  {
    // A missing file reads as empty, so the entry gets written.
    std::ifstream in(file);
    std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (old != *text) {
      const auto tmp = file.string() + ".tmp";
      std::ofstream out(tmp, std::ios::trunc);
      out << *text;
      if (!out.flush()) return false;
      out.close();
      std::filesystem::rename(tmp, file, ec);
      if (ec) return false;
    }
  }
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file.c_str());
  if (info == nullptr) return false;
  GError* error = nullptr;
  const std::string type = "x-scheme-handler/" + std::string(identity::kDeepLinkScheme);
  // Makes the entry the default for the scheme's x-scheme-handler MIME type; only success or
  // failure is returned.
  const gboolean ok = g_app_info_set_as_default_for_type(G_APP_INFO(info), type.c_str(), &error);
  if (error != nullptr) g_error_free(error);
  g_object_unref(info);
  return ok;
}

}  // namespace tovel::gtk
