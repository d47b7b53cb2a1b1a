/*
 * Runs the desktop client on GTK. run() sets up a single-instance GtkApplication whose
 * command-line handler either forwards a second launch's arguments to the running host or, once,
 * calls start(). start() builds the platform services, the Host, then the WebKit view and window,
 * and loads the start page. The view's signals route navigation decisions, page commits and closes
 * back to the host. Every callback reaches this state through one App on run()'s stack, which
 * run() tears down in a fixed order after the loop returns.
 */
#include "platform/gtk/gtk_app.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "lib/app_identity.hpp"
#include "lib/bridge_script.hpp"
#include "lib/build_config.hpp"
#include "lib/server_origin.hpp"
#include "platform/gtk/gtk_native_services.hpp"
#include "platform/gtk/gtk_life.hpp"
#include "platform/gtk/gtk_schemes.hpp"
#include "platform/gtk/gtk_system.hpp"
#include "platform/gtk/gtk_window.hpp"
#include "platform/linux/executable.hpp"
#include "platform/linux/xattr_download_mark.hpp"
#include "platform/linux/xdg_folders.hpp"

namespace tovel::gtk {

namespace {

namespace id = identity;

// Shared state of one process. The GLib callbacks get its address as user data, so it must outlive
// g_application_run. start() fills the fields in its own order, and they stay empty when start()
// never ran.
struct App {
  Description description;
  LaunchOptions launch;
  GtkApplication* application = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitWebView* view = nullptr;
  platform::MainWindowSlot window_slot;
  GioOpener opener;
  LibsecretStore secrets;
  std::unique_ptr<linux_os::XattrDownloadMark> download_mark;
  std::unique_ptr<GtkSaveDialog> save_dialog;
  std::unique_ptr<GtkLife> life;  // outlives the host, whose commands use it
  std::unique_ptr<Host> host;
  std::unique_ptr<GtkMainWindow> window;
  bool started = false;
};

std::vector<std::string> arguments_of(GApplicationCommandLine* command_line) {
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
  std::vector<std::string> args;
  // Starts at 1 to skip the program name, matching how run() copies argv.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  g_strfreev(argv);
  return args;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* app = static_cast<App*>(data);
  // Only navigation and new-window requests are judged; for other decisions FALSE leaves WebKit's
  // default handling in place.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const bool allowed = app->host->navigate(uri != nullptr ? uri : "");
  // The host never opens a second window: a link meant for one goes through the same rule and at
  // most reaches the system's handler.
  if (allowed && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // Committed, not finished: the host hears of a new page as soon as its document replaces the old
  // one.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<App*>(data)->host->page_replaced();
}

gboolean on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason,
                                   gpointer) {
  // The page's process died (for example it ran out of memory); start the client again.
  webkit_web_view_reload(view);
  // FALSE lets any other handlers of the signal run as well.
  return FALSE;
}

void on_view_close(WebKitWebView*, gpointer data) {
  auto* app = static_cast<App*>(data);
  // A driven session ends by closing the view; a user's page closing itself only hides.
  if (app->launch.automation) {
    g_application_quit(G_APPLICATION(app->application));
  } else {
    app->window_slot.hide();
  }
}

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  // Automation sessions drive the one existing view instead of getting a new one.
  return static_cast<App*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(id::kProductName).c_str());
  webkit_application_info_set_version(info, 0, 1, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
}

WebKitWebView* create_view(App& app, const std::filesystem::path& data) {
  // WebKit's stored site data and its cache both live under the app's data folder, in separate
  // subfolders.
  const auto web_data = (data / "webview" / "data").string();
  const auto web_cache = (data / "webview" / "cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", web_data.c_str(), "base-cache-directory", web_cache.c_str(), nullptr);
  app.context = webkit_web_context_new_with_website_data_manager(manager);
  // Drops this function's own reference to the manager once it has been handed to the context.
  g_object_unref(manager);
  if (app.launch.automation) {
    webkit_web_context_set_automation_allowed(app.context, TRUE);
    g_signal_connect(app.context, "automation-started", G_CALLBACK(on_automation_started), &app);
  }
  // Needs app.host, so start() must create the host before calling create_view.
  register_schemes(app.context, *app.host);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string script = bridge_script("linux", build::kVersion, app.host->description().network.service_origin,
                                            app.launch.automation);
  // Injected at document start in the top frame only, so the bridge exists before any page script
  // runs.
  WebKitUserScript* user_script = webkit_user_script_new(
      script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.context,
                                            "user-content-manager", content,
                                            "is-controlled-by-automation",
                                            app.launch.automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  // The incoming-call tone must be able to play without a click.
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  // Developer tools and console echo are switched on by environment variables: set means on,
  // whatever the value.
  webkit_settings_set_enable_developer_extras(settings, std::getenv("TOVEL_DEVTOOLS") != nullptr);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings,
                                                              std::getenv("TOVEL_DEBUG") != nullptr);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &app);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &app);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &app);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), &app);
  return view;
}

// Everything after the single-instance guard: the first instance's start-up.
void start(App& app) {
  auto data = linux_os::data_folder(linux_os::process_environment);
  if (data.empty()) throw std::runtime_error("no data folder");
  std::filesystem::create_directories(data);

  // The window getter is a lambda because the window is created later in start(); until then it
  // yields nullptr.
  app.save_dialog = std::make_unique<GtkSaveDialog>([&app] { return app.window ? app.window->window() : nullptr; });
  HostPlatform platform{app.window_slot, app.opener};
  platform.save_dialog = app.save_dialog.get();
  platform.secrets = &app.secrets;
  // Saved files carry the service they came from.
  app.download_mark = std::make_unique<linux_os::XattrDownloadMark>(app.description.network.service_origin);
  platform.download_mark = app.download_mark.get();
  platform.data_folder = data;
  app.life = std::make_unique<GtkLife>(
      app.application, app.window_slot,
      [&app]() -> GtkWindow* { return app.window ? app.window->window() : nullptr; }, app.opener, data);
  platform.life = &app.life->life();
  // Moves description into the host; from here on it is read through app.host->description(),
  // never through app.description.
  app.host = std::make_unique<Host>(std::move(app.description), app.launch, platform);

  // Registering the link scheme may fail on a read-only home; Tovel still runs without it.
  const auto executable = linux_os::own_executable();
  // An empty executable path skips registration silently; only a failed attempt is reported.
  if (!executable.empty() && !register_deep_link_scheme(executable)) {
    std::cerr << "Tovel could not register itself for tovel: links.\n";
  }

  app.view = create_view(app, data);
  app.window = std::make_unique<GtkMainWindow>(app.application, app.view,
                                               data / std::string(id::kWindowStateFile));
  // Points the slot that the host and GtkLife were given at the window, now that the window
  // exists.
  app.window_slot.target = app.window.get();
  // A hidden launch builds the window but does not show it.
  if (!app.launch.hidden) app.window->show();
  app.life->start(app.host->description().assets);
  const std::string start_url = std::string(id::kAssetOrigin) + "/" + std::string(id::kStartPage);
  webkit_web_view_load_uri(app.view, start_url.c_str());
  // The process lives on in the tray while the window is hidden.
  g_application_hold(G_APPLICATION(app.application));
}

int on_command_line(GApplication* application, GApplicationCommandLine* command_line,
                    gpointer data) {
  auto* app = static_cast<App*>(data);
  const auto args = arguments_of(command_line);
  // A remote command line comes from a second launch. It is only passed on, and does nothing if
  // start() has not built the host.
  if (g_application_command_line_get_is_remote(command_line)) {
    if (app->host) app->host->second_launch(args);
    return 0;
  }
  // The started flag limits start() to the first local command line; it is set before start() so
  // that a failing start is not retried.
  if (app->started) return 0;
  app->started = true;
  try {
    start(*app);
  } catch (const std::exception&) {
    std::cerr << "Tovel could not start\n";
    g_application_quit(application);
    return 1;
  }
  return 0;
}

gboolean on_terminate(gpointer data) {
  g_application_quit(G_APPLICATION(static_cast<App*>(data)->application));
  // Keeps the signal source installed, so a second SIGTERM or SIGINT quits again.
  return G_SOURCE_CONTINUE;
}

}  // namespace

int run(int argc, char** argv, Description description) {
  // Without a display there is no window to open; say so the way every start-up failure is said.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::cerr << "Tovel could not start\n";
    return 1;
  }
  // Arguments without the program name, the same form arguments_of builds.
  std::vector<std::string> args(argv + 1, argv + argc);
  App app{std::move(description), parse_launch_args(args)};
  if (app.launch.automation) {
    // A test's own servers have their own certificates; only a build with test hooks, driven by
    // a test, trusts them.
    app.description.network.ca_file = linux_os::process_environment("TOVEL_TEST_CA_FILE").value_or("");
  }
  // The automation switch was given but parse_launch_args did not enable automation, so the user
  // is told why it is ignored.
  if (!app.launch.automation && std::find(args.begin(), args.end(), kAutomationSwitch) != args.end()) {
    std::cerr << "This build of Tovel cannot be driven by automation.\n";
  }

  app.application = gtk_application_new(std::string(id::kAppId).c_str(),
                                        G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(app.application, "command-line", G_CALLBACK(on_command_line), &app);
  g_unix_signal_add(SIGTERM, on_terminate, &app);
  g_unix_signal_add(SIGINT, on_terminate, &app);

  const int status = g_application_run(G_APPLICATION(app.application), argc, argv);

  if (app.window) {
    // The slot is cleared first so that nothing reaches the window while it is torn down.
    app.window_slot.target = nullptr;
    GtkWidget* widget = GTK_WIDGET(app.window->window());
    app.window.reset();  // saves the geometry and lets go of the widget's signals
    gtk_widget_destroy(widget);
  }
  // The host goes before life, which its commands use.
  app.host.reset();
  // A pending update is installed now; an update restart then starts the new program.
  std::optional<std::filesystem::path> restart;
  if (app.life) restart = app.life->finish();
  app.life.reset();
  if (app.context) g_object_unref(app.context);
  g_object_unref(app.application);
  // The relaunch happens last, after every GTK and WebKit object has been released.
  if (restart) relaunch(*restart);
  return status;
}

}  // namespace tovel::gtk
