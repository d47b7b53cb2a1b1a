#pragma once

#include <string>

#include "platform/native_services.hpp"

namespace tovel::linux_os {

// The mark Linux desktops read on a downloaded file: the user.xdg.origin.url extended attribute,
// set to the service the file came from, where the file system keeps such attributes.
class XattrDownloadMark final : public platform::DownloadMark {
 public:
  explicit XattrDownloadMark(std::string origin) : origin_(std::move(origin)) {}
  void mark(const std::filesystem::path& file) override;

 private:
  std::string origin_;
};

}  // namespace tovel::linux_os
