/*
 * Finds the data and autostart folders from values read through an Environment function. Each
 * source is tried in turn, and an empty path is returned when none gives a usable value.
 */
#include "platform/linux/xdg_folders.hpp"

#include <cstdlib>

#include "lib/app_identity.hpp"

namespace tovel::linux_os {

namespace {

// The base-directory rules ignore a relative path in these variables.
std::optional<std::filesystem::path> absolute(const Environment& env, const char* name) {
  auto v = env(name);
  // Unset, empty or relative values, such as XDG_DATA_HOME=data, count as unset, so the next
  // source is tried.
  if (!v || v->empty() || v->front() != '/') return std::nullopt;
  return std::filesystem::path(*v);
}

}  // namespace

std::optional<std::string> process_environment(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

std::filesystem::path data_folder(const Environment& env) {
  // TOVEL_DATA_DIR is taken as it stands, even when relative, and is not joined with the
  // identifier.
  if (auto v = env("TOVEL_DATA_DIR"); v && !v->empty()) return *v;
  const std::filesystem::path id{std::string(identity::kAppId)};
  if (auto v = absolute(env, "XDG_DATA_HOME")) return *v / id;
  if (auto v = env("HOME"); v && !v->empty()) return std::filesystem::path(*v) / ".local/share" / id;
  return {};
}

std::filesystem::path xdg_autostart_folder(const Environment& env) {
  if (auto v = absolute(env, "XDG_CONFIG_HOME")) return *v / "autostart";
  if (auto v = env("HOME"); v && !v->empty()) return std::filesystem::path(*v) / ".config/autostart";
  return {};
}

}  // namespace tovel::linux_os
