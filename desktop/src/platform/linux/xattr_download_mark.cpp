#include "platform/linux/xattr_download_mark.hpp"

#include <sys/xattr.h>

namespace tovel::linux_os {

void XattrDownloadMark::mark(const std::filesystem::path& file) {
  if (origin_.empty()) return;
  // File systems without user attributes (some network and FAT mounts) refuse; that is fine.
  ::setxattr(file.c_str(), "user.xdg.origin.url", origin_.data(), origin_.size(), 0);
}

}  // namespace tovel::linux_os
