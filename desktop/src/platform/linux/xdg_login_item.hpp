#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "platform/login_item.hpp"

// Login start on Linux desktops: an XDG autostart entry in the user's configuration folder
// (xdg_autostart_folder). It needs no toolkit, so it is tested without a display.
namespace tovel::linux_os {

class XdgLoginItem final : public platform::LoginItem {
 public:
  XdgLoginItem(std::filesystem::path folder, std::string executable)
      : folder_(std::move(folder)), executable_(std::move(executable)) {}

  std::variant<bool, std::string> enabled() override;
  std::optional<std::string> enable() override;
  std::optional<std::string> disable() override;

  std::filesystem::path entry_path() const;

 private:
  std::filesystem::path folder_;
  std::string executable_;
};

}  // namespace tovel::linux_os
