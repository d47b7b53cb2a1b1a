#pragma once

#include <string>
#include <string_view>

// What the update check says to the user.
namespace tovel::updates::texts {

inline constexpr std::string_view kCheckTitle = "Check for Updates";
inline constexpr std::string_view kReadyTitle = "Update ready";
inline constexpr std::string_view kOk = "OK";
inline constexpr std::string_view kOpenDownloadPage = "Open Download Page";
inline constexpr std::string_view kClose = "Close";
inline constexpr std::string_view kRestartNow = "Restart now";
inline constexpr std::string_view kLater = "Later";
inline constexpr std::string_view kRestartToUpdate = "Restart to Update";
inline constexpr std::string_view kRestartAfterCall = "Restart When the Call Ends";

inline constexpr std::string_view kCheckFailed =
    "Tovel could not check for updates. Check your connection and try again.";

inline std::string latest(std::string_view version) {
  return "Tovel " + std::string(version) + " is the latest version.";
}
inline std::string package_latest(std::string_view version) {
  return "Tovel " + std::string(version) +
         " is the latest version. This copy of Tovel was installed from a Linux package, which "
         "cannot update itself. When a new version comes out, download it from the Download page.";
}
inline std::string package_available(std::string_view version) {
  return "Tovel " + std::string(version) +
         " is available. This copy of Tovel was installed from a Linux package, which cannot "
         "update itself. Download the new version from the Download page.";
}
inline std::string ready_dialog(std::string_view version) {
  return "Tovel " + std::string(version) + " is ready. Restart Tovel to start using it.";
}
inline std::string ready_notification(std::string_view version) {
  return "Tovel " + std::string(version) + " is ready. Restart Tovel to use it.";
}
// A copy built without the key that signs releases cannot check an installer, so it offers the
// download page instead of installing what it cannot trust.
inline std::string cannot_verify(std::string_view version) {
  return "Tovel " + std::string(version) +
         " is available, but this copy of Tovel cannot check that updates are genuine. Download "
         "the new version from the Download page.";
}
// The download did not match its signature: nothing was installed.
inline std::string verification_failed(std::string_view version) {
  return "Tovel " + std::string(version) +
         " could not be verified, so Tovel did not install it. Try again later.";
}

}  // namespace tovel::updates::texts
