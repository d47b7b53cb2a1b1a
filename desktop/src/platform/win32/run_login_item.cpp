/*
 * Turns login start on and off through two current-user registry values of the same name. The Run
 * value holds the command line, and the StartupApproved value, written by the system, can switch
 * the entry off. Every failure comes back as one sentence for the user, built from the registry's
 * own text.
 */
#include "platform/win32/run_login_item.hpp"

#include "platform/win32/registry.hpp"

namespace tovel::win32 {

namespace {

// Trailing periods and spaces are cut from the system's text, so the sentence ends in exactly one
// period.
std::string sentence(std::string_view prefix, const RegistryError& e) {
  std::string detail = e.text;
  while (!detail.empty() && (detail.back() == '.' || detail.back() == ' ')) detail.pop_back();
  return std::string(prefix) + detail + ".";
}

}  // namespace

std::optional<std::string> run_command(std::string_view executable) {
  if (executable.empty() || executable.find_first_of("\"\r\n") != std::string_view::npos) return std::nullopt;
  // For C:\Apps\Tovel\tovel.exe this gives "C:\Apps\Tovel\tovel.exe" --hidden.
  return "\"" + std::string(executable) + "\" --hidden";
}

bool startup_approved(const std::vector<unsigned char>& value) {
  if (value.empty()) return true;
  return (value[0] & 1) == 0;
}

std::variant<bool, std::string> RunLoginItem::enabled() {
  auto command = read_user_string(std::string(kRunKey), value_name_);
  if (auto* e = std::get_if<RegistryError>(&command)) {
    return sentence("Tovel could not read its login start entry: ", *e);
  }
  // With no Run value the entry is off, whatever StartupApproved says.
  if (!std::get<std::optional<std::string>>(command)) return false;
  auto approval = read_user_binary(std::string(kStartupApprovedKey), value_name_);
  // The approval is the system's own bookkeeping; when it cannot be read, the Run value decides.
  const auto* value = std::get_if<std::optional<std::vector<unsigned char>>>(&approval);
  if (value == nullptr || !*value) return true;
  return startup_approved(**value);
}

std::optional<std::string> RunLoginItem::enable() {
  const auto command = run_command(executable_);
  if (!command) return std::string("Tovel cannot start itself from the place it is installed in.");
  if (auto e = write_user_string(std::string(kRunKey), value_name_, *command)) {
    return sentence("Tovel could not add its login start entry: ", *e);
  }
  // Switching login start on in Tovel also undoes a switch-off in the system's settings, or the
  // new entry would stay off.
  if (auto e = delete_user_value(std::string(kStartupApprovedKey), value_name_)) {
    return sentence("Tovel could not add its login start entry: ", *e);
  }
  return std::nullopt;
}

std::optional<std::string> RunLoginItem::disable() {
  // Only the Run value goes; a StartupApproved value left behind is cleared again by the next
  // enable.
  if (auto e = delete_user_value(std::string(kRunKey), value_name_)) {
    return sentence("Tovel could not remove its login start entry: ", *e);
  }
  return std::nullopt;
}

}  // namespace tovel::win32
