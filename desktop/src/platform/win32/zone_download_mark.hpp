#pragma once

#include <string_view>

#include "platform/native_services.hpp"

// The mark Windows reads on a downloaded file: the Zone.Identifier alternate data stream saying
// the file came from the internet zone, so the shell warns before running it.
namespace tovel::win32 {

inline constexpr std::string_view kZoneIdentifier = "[ZoneTransfer]\r\nZoneId=3\r\n";

class ZoneDownloadMark final : public platform::DownloadMark {
 public:
  // Written only where the volume keeps named streams (NTFS, ReFS); on others (FAT, many network
  // shares) the name would be refused or, on some, create a stray file beside the download.
  void mark(const std::filesystem::path& file) override;
};

// Whether the volume holding the path keeps alternate data streams.
bool volume_has_named_streams(const std::filesystem::path& path);

}  // namespace tovel::win32
