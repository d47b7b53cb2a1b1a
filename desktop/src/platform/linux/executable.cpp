#include "platform/linux/executable.hpp"

#include <system_error>

namespace tovel::linux_os {

// Resolves the /proc/self/exe link; a read error gives an empty path instead of throwing.
std::filesystem::path own_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

}  // namespace tovel::linux_os
