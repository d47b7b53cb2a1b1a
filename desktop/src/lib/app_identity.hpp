#pragma once

#include <cstdint>
#include <string_view>

// The application's fixed identity. Names here are what the operating system, the data folder and
// the web view see, so they never change between versions.
namespace tovel::identity {

inline constexpr std::string_view kProductName = "Tovel";
inline constexpr std::string_view kAppId = "com.brenvask.tovel";
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kStartPage = "index.html";
inline constexpr std::string_view kWindowTitle = "Tovel";
inline constexpr int kInitialWidth = 1200;
inline constexpr int kInitialHeight = 800;
inline constexpr int kMinWidth = 380;
inline constexpr int kMinHeight = 560;
inline constexpr std::string_view kDeepLinkScheme = "tovel";
inline constexpr std::string_view kMediaScheme = "tovel-media";
inline constexpr std::string_view kHiddenSwitch = "--hidden";

// The web view loads the client from this origin and reaches the command bridge on the second
// one. Both are custom schemes handled inside the process; nothing listens on the network.
inline constexpr std::string_view kAssetScheme = "tovel-app";
inline constexpr std::string_view kAssetHost = "localhost";
inline constexpr std::string_view kAssetOrigin = "tovel-app://localhost";
inline constexpr std::string_view kIpcScheme = "ipc";
inline constexpr std::string_view kIpcOrigin = "ipc://localhost";

// The description thread's stack: the embedded tables are built there, not on the main thread.
inline constexpr std::size_t kDescriptionStackBytes = 8u * 1024u * 1024u;

inline constexpr std::string_view kWindowStateFile = ".window-state.json";

}  // namespace tovel::identity
