/*
 * Builds the GTK and Linux versions of the platform services that DesktopLife drives: main-thread
 * posting, quit, the urgency hint, libnotify notifications, GTK dialogs, a share sheet that only
 * refuses, and XDG login start. GtkLife::Parts holds all of them in one allocation, and the
 * GtkLife constructor hands references to them to a DesktopLife, along with settings taken from
 * the build and update configuration. The tray only exists once start() has installed the icon, so
 * DesktopLife is given a TraySlot that forwards to GtkTray once it is set and ignores calls before
 * then. relaunch gives back the session-bus name and replaces the process with a new program.
 */
#include "platform/gtk/gtk_life.hpp"

#include <libnotify/notify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "lib/app_identity.hpp"
#include "lib/build_config.hpp"
#include "platform/gtk/gtk_tray.hpp"
#include "platform/linux/executable.hpp"
#include "platform/linux/replace_executable.hpp"
#include "platform/linux/xdg_folders.hpp"
#include "platform/linux/xdg_login_item.hpp"
#include "updates/curl_transport.hpp"
#include "updates/update_config.hpp"

namespace tovel::gtk {

namespace {

namespace id = identity;

// Runs the posted work once; returning G_SOURCE_REMOVE ends the source, and GLib then hands the
// same pointer to delete_posted.
gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

// Frees the heap std::function that post allocated; GLib calls it as the destroy notify once the
// invocation is done with the data.
void delete_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

class GtkMainThread final : public platform::MainThread {
 public:
  // On the default context, g_main_context_invoke_full runs the work at once if the caller already
  // owns that context, and otherwise queues it for the main loop. The work goes on the heap
  // because GLib carries only a raw pointer.
  void post(std::function<void()> work) override {
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(work)),
                               delete_posted);
  }
};

class GtkProcess final : public platform::ProcessControl {
 public:
  GtkProcess(GtkApplication* application, platform::MainThread& main) : application_(application), main_(main) {}
  // The quit is posted rather than called directly, so g_application_quit runs on the main thread
  // whichever thread asks. Only the application pointer is captured, not this.
  void quit() override {
    main_.post([app = application_] { g_application_quit(G_APPLICATION(app)); });
  }

 private:
  GtkApplication* application_;
  platform::MainThread& main_;
};

// The urgency hint is how X11 and Wayland desktops flag a window that asks for the user: the task
// list highlights it until the user comes to it.
class GtkAttention final : public platform::Attention {
 public:
  explicit GtkAttention(std::function<GtkWindow*()> window) : window_(std::move(window)) {}
  // The window is looked up on every call because it may not exist yet; with no window the request
  // does nothing.
  void request() override {
    GtkWindow* w = window_();
    if (w == nullptr) return;
    if (!focus_hooked_) {
      // Like the flashing taskbar button elsewhere, the request ends when the user comes to the
      // window.
      g_signal_connect(w, "focus-in-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
                         gtk_window_set_urgency_hint(GTK_WINDOW(widget), FALSE);
                         return FALSE;
                       }),
                       nullptr);
      // The flag keeps repeated requests from connecting one more focus handler each time; the
      // handler is attached to the first window seen.
      focus_hooked_ = true;
    }
    gtk_window_set_urgency_hint(w, TRUE);
  }
  // Clearing the hint when none is set is harmless, so withdraw needs no state.
  void withdraw() override {
    if (GtkWindow* w = window_()) gtk_window_set_urgency_hint(w, FALSE);
  }

 private:
  std::function<GtkWindow*()> window_;
  bool focus_hooked_ = false;
};

// Sets up libnotify lazily on the first notification and shuts it down with the notifier. The
// MainWindow reference is what the click action shows.
class LibnotifyNotifier final : public platform::Notifier {
 public:
  explicit LibnotifyNotifier(platform::MainWindow& window) : window_(window) {}
  ~LibnotifyNotifier() override {
    if (notify_is_initted()) notify_uninit();
  }
  void notify(const std::string& title, const std::string& body, bool silent) override {
    // notify_init is tried only while libnotify is not set up. If it fails, a message goes to
    // stderr and nothing is posted; the next notify tries again.
    if (!notify_is_initted() && !notify_init(std::string(id::kProductName).c_str())) {
      std::cerr << "Tovel cannot post notifications on this desktop.\n";
      return;
    }
    NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    notify_notification_set_app_name(n, std::string(id::kProductName).c_str());
    // The desktop-entry hint carries the application id so the notification server can tie the
    // notification to that desktop entry.
    notify_notification_set_hint(n, "desktop-entry", g_variant_new_string(std::string(id::kAppId).c_str()));
    if (silent) notify_notification_set_hint(n, "suppress-sound", g_variant_new_boolean(TRUE));
    // The click action is added only when the server lists the actions capability. Its callback
    // receives &window_, so the notifier has to outlive any notification it posted.
    if (server_has_actions()) {
      // Clicking the notification brings Tovel forward.
      notify_notification_add_action(
          n, "default", "Open Tovel",
          +[](NotifyNotification*, char*, gpointer data) { static_cast<platform::MainWindow*>(data)->show(); },
          &window_, nullptr);
    }
    // The notification object has to live until the server closes it, or its click is lost.
    g_signal_connect(n, "closed", G_CALLBACK(+[](NotifyNotification* self, gpointer) { g_object_unref(self); }),
                     nullptr);
    GError* error = nullptr;
    // On failure the object is released here. On success, the closed handler above releases it.
    if (!notify_notification_show(n, &error)) {
      std::cerr << "Tovel could not post a notification: " << (error ? error->message : "unknown error") << "\n";
      if (error) g_error_free(error);
      g_object_unref(n);
    }
  }

 private:
  // Fetches the server's capability list on every call and scans the whole list for the string
  // actions. The list and its strings are then freed with g_free.
  bool server_has_actions() {
    GList* caps = notify_get_server_caps();
    bool found = false;
    for (GList* c = caps; c != nullptr; c = c->next) {
      if (std::strcmp(static_cast<const char*>(c->data), "actions") == 0) found = true;
    }
    g_list_free_full(caps, g_free);
    return found;
  }
  platform::MainWindow& window_;
};

// Shows non-blocking GTK dialogs and reports the user's choice through a callback. A dialog is
// parented to the main window only while that window is visible.
class GtkDialogs final : public platform::Dialogs {
 public:
  explicit GtkDialogs(std::function<GtkWindow*()> window) : window_(std::move(window)) {}

  void ask(const platform::DialogRequest& request, Answer answer) override {
    GtkWindow* parent = visible_parent();
    // GTK_DIALOG_DESTROY_WITH_PARENT needs a parent, so a dialog raised from the tray gets no
    // flags.
    GtkWidget* dialog = gtk_message_dialog_new(parent, parent ? GTK_DIALOG_DESTROY_WITH_PARENT : GtkDialogFlags(0),
                                               GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s", request.text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
    // From the tray there is no window to sit on; the middle of the screen is where the user looks.
    gtk_window_set_position(GTK_WINDOW(dialog), parent ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
    // Without secondary text the dialog has a single button. Closing it from the title bar gives a
    // response other than accept, which reaches the answer as false.
    if (!request.secondary.empty()) {
      gtk_dialog_add_button(GTK_DIALOG(dialog), request.secondary.c_str(), GTK_RESPONSE_CANCEL);
    }
    gtk_dialog_add_button(GTK_DIALOG(dialog), request.primary.c_str(), GTK_RESPONSE_ACCEPT);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    // The answer lives on the heap for as long as the signal connection does. The closure's
    // destroy notify deletes it once the handler goes away with the dialog.
    auto* held = new Answer(std::move(answer));
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
          auto* a = static_cast<Answer*>(data);
          // The result is taken before the dialog is destroyed, and the answer runs after that, so
          // the callback finds the dialog already gone.
          const bool primary = response == GTK_RESPONSE_ACCEPT;
          gtk_widget_destroy(GTK_WIDGET(d));
          (*a)(primary);
        }),
        held, +[](gpointer data, GClosure*) { delete static_cast<Answer*>(data); }, GConnectFlags(0));
    gtk_window_present(GTK_WINDOW(dialog));
  }

  void about(const platform::AboutInfo& info) override {
    GtkWindow* parent = visible_parent();
    GtkWidget* about = gtk_about_dialog_new();
    g_object_set(about, "program-name", info.name.c_str(), "version", info.version.c_str(), "comments",
                 info.comment.c_str(), "website", info.website.c_str(), "logo-icon-name",
                 std::string(id::kAppId).c_str(), "title", "About Tovel", nullptr);
    if (parent != nullptr) gtk_window_set_transient_for(GTK_WINDOW(about), parent);
    gtk_window_set_position(GTK_WINDOW(about), parent ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
    // Every response, including the Close button, destroys the about box, because response is
    // connected straight to gtk_widget_destroy.
    g_signal_connect(about, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_window_present(GTK_WINDOW(about));
  }

  // A dialog sits on the window when the window is on screen; from the tray it stands alone.
  GtkWindow* visible_parent() {
    GtkWindow* w = window_();
    return w != nullptr && gtk_widget_get_visible(GTK_WIDGET(w)) ? w : nullptr;
  }
  std::function<GtkWindow*()> window_;
};

// Linux desktops have no system share sheet that a program can open for its window, so sharing
// fails plainly and the page offers its own sharing screen instead.
class NoShareSheet final : public platform::ShareSheet {
 public:
  explicit NoShareSheet(std::function<GtkWindow*()> window) : window_(std::move(window)) {}
  // Still reports whether the main window exists, independent of the refusals below.
  bool window_open() override { return window_() != nullptr; }
  // Returns the error text instead of a token, so no token is ever handed out and remove_provider
  // has nothing to undo.
  std::variant<Token, std::string> add_provider(const platform::ShareData&) override { return std::string(kText); }
  void remove_provider(Token) override {}
  std::optional<std::string> show(const std::optional<platform::ShareAnchor>&) override { return std::string(kText); }

 private:
  static constexpr std::string_view kText = "Tovel cannot open a share menu on this system.";
  std::function<GtkWindow*()> window_;
};

// Puts the client's icon where the tray host can find it by name, rewriting it only when it changed.
std::filesystem::path install_icon(const AssetTable& assets, const std::filesystem::path& data) {
  // Returns the icons folder, or an empty path when there is no SVG icon or no data folder, or
  // when a file step fails. An answer served for a different path than /icon.svg counts as no
  // icon.
  auto icon = assets.serve("/icon.svg");
  if (!icon || icon->path != "/icon.svg" || data.empty()) return {};
  const auto folder = data / "icons";
  const auto apps = folder / "hicolor" / "scalable" / "apps";
  const auto file = apps / (std::string(id::kAppId) + ".svg");
  std::error_code ec;
  std::filesystem::create_directories(apps, ec);
  if (ec) return {};
  // A missing file reads as an empty string, which differs from any non-empty icon, so the icon
  // gets written.
  std::ifstream in(file, std::ios::binary);
  std::ostringstream old;
  old << in.rdbuf();
  if (old.str() != std::string(icon->body.begin(), icon->body.end())) {
    // The icon is written to a sibling .tmp file and renamed over the target, so a reader sees
    // either the old icon or the new one, never a partly written file.
    const auto temporary = file.string() + ".tmp";
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(icon->body.data()), static_cast<std::streamsize>(icon->body.size()));
    if (!out.flush()) return {};
    out.close();
    std::filesystem::rename(temporary, file, ec);
    if (ec) return {};
  }
  // The returned folder is the theme root, so lookups by name find the icon under
  // hicolor/scalable/apps.
  return folder;
}

}  // namespace

struct GtkLife::Parts {
  std::filesystem::path data_folder;
  GtkMainThread main_thread;
  // Declared after main_thread because its constructor stores a reference to it, and members are
  // built in declaration order.
  GtkProcess process;
  GtkAttention attention;
  LibnotifyNotifier notifier;
  GtkDialogs dialogs;
  NoShareSheet share_sheet;
  linux_os::XdgLoginItem login_item;
  // Empty until start() builds it; tray_slot is what DesktopLife actually holds.
  std::unique_ptr<GtkTray> tray;
  updates::SystemClock clock;
  updates::CurlTransport transport;
  // Filled in by the GtkLife constructor once Parts exists, because it takes references to the
  // members above.
  std::unique_ptr<DesktopLife> life;

  // Stands in for the tray until start() knows where the icon is.
  struct TraySlot final : platform::Tray {
    // Null until start() points it at the GtkTray; until then every call is dropped.
    GtkTray* target = nullptr;
    void create(const std::vector<platform::MenuItem>& i, const std::string& t, Activated a, Clicked c) override {
      if (target) target->create(i, t, std::move(a), std::move(c));
    }
    void set_tooltip(const std::string& t) override {
      if (target) target->set_tooltip(t);
    }
    void set_menu(const std::vector<platform::MenuItem>& i) override {
      if (target) target->set_menu(i);
    }
  } tray_slot;

  // login_item is given the user's XDG autostart folder and this executable's path. The transport
  // sends the build's user agent.
  Parts(GtkApplication* application, platform::MainWindow& window, const std::function<GtkWindow*()>& gtk_window,
        std::filesystem::path data)
      : data_folder(std::move(data)),
        process(application, main_thread),
        attention(gtk_window),
        notifier(window),
        dialogs(gtk_window),
        share_sheet(gtk_window),
        login_item(linux_os::xdg_autostart_folder(linux_os::process_environment),
                   linux_os::own_executable().string()),
        transport(build::user_agent()) {}
};

GtkLife::GtkLife(GtkApplication* application, platform::MainWindow& window, std::function<GtkWindow*()> gtk_window,
                 platform::Opener& opener, std::filesystem::path data_folder)
    : parts_(std::make_unique<Parts>(application, window, gtk_window, data_folder)) {
  LifeSettings settings;
  settings.data_folder = data_folder;
  settings.version = std::string(build::kVersion);
  settings.website = std::string(updates::config::kWebsite);
  settings.download_page = std::string(updates::config::kDownloadPage);
  // The update checker compares against the same version string that the settings report
  // elsewhere.
  settings.updates.version = settings.version;
  settings.updates.endpoint = std::string(updates::config::kEndpoint);
  settings.updates.target = std::string(updates::config::kTarget);
  settings.updates.public_key = std::string(updates::config::kPublicKey);
  // Any non-empty package kind marks this build as a Linux package.
  settings.updates.linux_package = !updates::config::kPackageKind.empty();
  settings.executable = linux_os::own_executable();
  // Updates are installed by atomically replacing the executable file.
  settings.install = linux_os::replace_file_atomically;
  auto& p = *parts_;
  parts_->life = std::make_unique<DesktopLife>(
      LifePlatform{window, p.main_thread, p.tray_slot, p.notifier, p.attention, p.login_item, p.share_sheet,
                   p.dialogs, opener, p.process},
      std::move(settings), p.transport, p.clock);
}

GtkLife::~GtkLife() {
  // The DesktopLife is destroyed first, while every part it holds a reference to still exists.
  parts_->life.reset();
  // Cleared once DesktopLife is gone, so the slot holds no pointer to the GtkTray while Parts is
  // torn down.
  parts_->tray_slot.target = nullptr;
}

// Valid for the whole life of GtkLife: the object is created in the constructor and reset only in
// the destructor.
DesktopLife& GtkLife::life() { return *parts_->life; }

// The steps run in this order on purpose. The icon is installed before the tray is built, so the
// tray gets its theme path. The slot points at the tray before life->start(), so the tray that
// DesktopLife creates there reaches GtkTray.
void GtkLife::start(const AssetTable& assets) {
  const auto icons = install_icon(assets, parts_->data_folder);
  // The same icon then serves the about box and the window, which ask for it by name.
  if (!icons.empty()) gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icons.c_str());
  // With an empty icons path, GtkTray passes no theme path and the icon is looked up by name
  // alone.
  parts_->tray = std::make_unique<GtkTray>(icons);
  parts_->tray_slot.target = parts_->tray.get();
  parts_->life->start();
}

std::optional<std::filesystem::path> GtkLife::finish() { return parts_->life->finish(); }

void relaunch(const std::filesystem::path& program) {
  // The new program must find the single-instance name free, or it would hand its start to this
  // ending process: give the name back and wait for the bus to confirm.
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    // ReleaseName is called synchronously with a 5000 ms timeout. The reply is only freed, so the
    // relaunch goes ahead whether or not the name was released.
    GVariant* released = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g_variant_new("(s)", std::string(id::kAppId).c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        nullptr);
    if (released != nullptr) g_variant_unref(released);
    g_object_unref(bus);
  }
  const std::string path = program.string();
  // argv holds only the program path, so the new program starts with no arguments.
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  ::execv(path.c_str(), argv);
  // execv returns only when it fails, and errno then says why; the caller continues after this
  // message.
  std::cerr << "Tovel could not start its new version: " << std::strerror(errno) << "\n";
}

}  // namespace tovel::gtk
