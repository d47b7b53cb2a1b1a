#pragma once

#include <boost/asio/thread_pool.hpp>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "lib/assets.hpp"
#include "lib/bridge.hpp"
#include "lib/channels.hpp"
#include "lib/csp.hpp"
#include "lib/events.hpp"
#include "lib/launch.hpp"
#include "lib/navigation.hpp"
#include "lib/server_origin.hpp"
#include "platform/native_services.hpp"
#include "platform/platform.hpp"

namespace tovel {

inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";

// Everything built on the description thread before the window exists.
struct Description {
  AssetTable assets;
  ContentSecurityPolicy policy;
  // The service origin and where the host's own requests may go.
  NetworkSettings network;
};

class DesktopLife;

struct HostPlatform {
  platform::MainWindow& window;
  platform::Opener& opener;
  // The native services' system pieces; a service whose piece is missing fails plainly.
  platform::SaveDialog* save_dialog = nullptr;
  platform::SecretStore* secrets = nullptr;
  platform::DownloadMark* download_mark = nullptr;  // none: files are left unmarked
  std::filesystem::path data_folder;                // empty: it could not be determined
  DesktopLife* life = nullptr;  // tray, login start, share sheet, updates; none: they fail plainly
};

// The host's state and behaviour, free of any toolkit: the command table with the shell's own
// facilities, channels, events, deep links and navigation. The backend feeds it requests and
// page life-cycle events and carries out what it decides.
class Host {
 public:
  Host(Description description, LaunchOptions launch, HostPlatform platform);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  const Description& description() const { return description_; }
  const LaunchOptions& launch() const { return launch_; }
  const CommandTable& commands() const { return commands_; }
  Channels& channels() { return channels_; }
  Events& events() { return events_; }
  boost::asio::thread_pool& runtime() { return runtime_; }
  const HostPlatform& platform() const { return platform_; }
  // Work that must stop before the runtime is joined at exit (servers, transfers, timers).
  void at_shutdown(std::function<void()> stop);

  // A second launch handed its arguments over: tovel: links become a new-URL event, and the
  // window comes to the front either way.
  void second_launch(const std::vector<std::string>& args);
  // A top-level navigation of the web view; true when the web view may go there.
  bool navigate(const std::string& url);
  // The page is being replaced (reload or navigation): its channels and waiting pulls end.
  void page_replaced();

  std::vector<std::string> current_deep_links() const;

 private:
  void register_commands();
  void register_shell_facilities();
  void register_test_commands();

  // Declared first so that it is destroyed last: the services behind the commands hold strands
  // and timers of the runtime, which must go before the runtime itself does. The destructor joins
  // it before any member is destroyed.
  boost::asio::thread_pool runtime_{2};
  Description description_;
  LaunchOptions launch_;
  HostPlatform platform_;
  CommandTable commands_;
  Channels channels_;
  Events events_;
  mutable std::mutex deep_links_mutex_;
  std::vector<std::string> deep_links_;
  std::mutex shutdown_mutex_;
  std::vector<std::function<void()>> shutdown_;
};

}  // namespace tovel
