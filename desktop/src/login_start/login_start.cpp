/*
 * Serves autostart_get and autostart_set and applies the default login start once. The platform
 * login item holds the setting, and a marker file in the data folder records that a default or a
 * choice exists. set and apply_default_once both change the item first and write the marker after
 * it, through the shared write_marker.
 */
#include "login_start/login_start.hpp"

#include <system_error>

#include "files/file_io.hpp"

namespace tovel::login_start {

Outcome LoginStart::get() {
  auto state = item_.enabled();
  // enabled gives either the state as a bool or a failure sentence.
  if (auto* text = std::get_if<std::string>(&state)) return failure(*text);
  return Json(std::get<bool>(state));
}

Outcome LoginStart::set(bool on) {
  // A failed enable or disable returns its reason before any marker is written.
  if (auto error = on ? item_.enable() : item_.disable()) return failure(*error);
  // The item changed as asked; without the marker the next start would apply the default over
  // the user's choice, so a marker that cannot be written is a failure of the command.
  if (auto error = write_marker()) {
    return failure("Tovel changed its login start but could not remember the choice: " + *error +
                   ".");
  }
  return Json(nullptr);
}

LoginStart::Default LoginStart::apply_default_once() {
  std::error_code ec;
  // Without a data folder the marker could never be written, so nothing is tried.
  if (data_folder_.empty()) return Default::kFailed;
  if (std::filesystem::exists(data_folder_ / kAutostartMarker, ec)) return Default::kAlreadyApplied;
  // If enable succeeds but writing the marker fails, the item stays on, yet kFailed is returned
  // and the next start enables it again.
  if (item_.enable()) return Default::kFailed;
  return write_marker() ? Default::kFailed : Default::kApplied;
}

std::optional<std::string> LoginStart::write_marker() {
  if (data_folder_.empty()) return std::string("the data folder is unknown");
  std::error_code ec;
  std::filesystem::create_directories(data_folder_, ec);
  if (ec) return ec.message();
  const auto path = data_folder_ / kAutostartMarker;
  auto opened = files::File::open(path, files::OpenMode::kCreateOrTruncate);
  if (auto* error = std::get_if<files::IoError>(&opened)) return error->reason;
  auto& file = std::get<files::File>(opened);
  // The marker holds a single '1'; only its existence is checked.
  static constexpr std::uint8_t kOne[] = {'1'};
  if (auto error = file.write_at(0, kOne)) return error->reason;
  if (auto error = file.close()) return error->reason;
  return std::nullopt;
}

void register_login_start_commands(CommandTable& commands, LoginStart& login_start) {
  commands.add("autostart_get", Payload::kNamed, [&login_start](const Invocation&, const Args&, Respond respond) {
    respond(login_start.get());
  });
  commands.add("autostart_set", Payload::kNamed, [&login_start](const Invocation&, const Args& args, Respond respond) {
    respond(login_start.set(args.boolean("on")));
  });
}

}  // namespace tovel::login_start
