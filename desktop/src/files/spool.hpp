#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lib/bridge.hpp"

namespace tovel::files {

inline constexpr std::uint64_t kMaxSpoolRead = 33554432;  // 32 MiB

namespace spool_text {
inline constexpr std::string_view kUnreadable = "Tovel could not read that file.";
inline constexpr std::string_view kNoDataFolder = "Tovel cannot find its data folder.";
inline constexpr std::string_view kBadId = "That file is not in the upload queue.";
inline constexpr std::string_view kTooLarge = "Files can be up to 2 GB.";
inline constexpr std::string_view kOutOfOrder = "Parts of this file arrived out of order.";
inline constexpr std::string_view kKeepPrefix = "Tovel could not keep the file: ";
inline constexpr std::string_view kTooMuch = "That is too much to read at once.";
inline constexpr std::string_view kGone = "This file is no longer on this device.";
inline constexpr std::string_view kShort = "This file is shorter than expected.";
inline constexpr std::string_view kReadPrefix = "Tovel could not read the file: ";
inline constexpr std::string_view kRemovePrefix = "Tovel could not remove the file: ";
}  // namespace spool_text

// 1 to 64 ASCII letters, digits and hyphens: the id is a file name, so nothing else gets in.
bool is_spool_id(std::string_view id);

// The upload spool: numbered byte files in one folder of the data folder. The folder is the only
// state; nothing is kept in memory between calls.
class Spool {
 public:
  // data_folder empty means it could not be determined.
  explicit Spool(std::filesystem::path data_folder);

  std::optional<Failure> write(std::string_view id, std::uint64_t offset, const Bytes& body) const;
  // The size, nothing when the file does not exist, or a failure.
  std::variant<std::optional<std::uint64_t>, Failure> size(std::string_view id) const;
  std::variant<Bytes, Failure> read(std::string_view id, std::uint64_t start, std::uint64_t end) const;
  std::optional<Failure> remove(std::string_view id) const;
  std::variant<std::vector<std::string>, Failure> ids() const;

  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::optional<Failure> check(std::string_view id) const;
  std::filesystem::path folder_;
};

}  // namespace tovel::files
