#pragma once

#include <filesystem>
#include <string>

#include "platform/platform.hpp"

namespace tovel::gtk {

class GioOpener final : public platform::Opener {
 public:
  bool open(const std::string& url) override;
};

// Registers this executable as the current user's handler of tovel: links with an XDG desktop
// entry. Returns false (and changes nothing else) when it cannot.
bool register_deep_link_scheme(const std::filesystem::path& executable);

}  // namespace tovel::gtk
