#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "files/file_io.hpp"
#include "lib/bridge.hpp"
#include "platform/native_services.hpp"

namespace tovel::files {

inline constexpr std::uint64_t kMaxFileBytes = 2147483648ull;  // 2 GiB

namespace save_text {
inline constexpr std::string_view kNotLocal = "Tovel cannot save to that place.";
inline constexpr std::string_view kCannotPlacePrefix = "Tovel cannot save to that place: ";
inline constexpr std::string_view kCouldNotSave = "Tovel could not save the file.";
inline constexpr std::string_view kCouldNotSavePrefix = "Tovel could not save the file: ";
inline constexpr std::string_view kUnreadable = "Tovel could not read that file.";
inline constexpr std::string_view kStopped = "That save has stopped.";
inline constexpr std::string_view kOutOfOrder = "Parts of this file arrived out of order.";
inline constexpr std::string_view kTooLarge = "Files can be up to 2 GB.";
inline constexpr std::string_view kIncomplete =
    "The file did not download completely, so it was not saved. Try again.";
}  // namespace save_text

// 16 random bytes as 32 lowercase hexadecimal characters; empty when the random source fails.
std::optional<std::string> random_id();

// The hidden file a save is written to until it is complete: in the destination's folder, named
// "." + name + "." + id + ".tovel-part". A long name is shortened so the whole stays within the
// file system's 255-byte limit on one name.
std::filesystem::path temporary_path(const std::filesystem::path& destination, const std::string& id);

// The open saves. Every body goes straight to its file; only the running count stays in memory.
class Saves {
 public:
  explicit Saves(platform::DownloadMark& mark);
  ~Saves();

  // Creates the hidden file for a destination the user chose; the id, or the failure text.
  std::variant<std::string, Failure> begin(const std::filesystem::path& destination);
  std::optional<Failure> write(const std::string& id, std::uint64_t offset, std::span<const std::uint8_t> body);
  std::optional<Failure> finish(const std::string& id, std::uint64_t size);
  void abort(const std::string& id);
  std::size_t open_count() const;

 private:
  struct Record {
    std::filesystem::path destination;
    std::filesystem::path temporary;
    File file;
    std::uint64_t written = 0;
  };

  platform::DownloadMark& mark_;
  mutable std::mutex mutex_;
  std::map<std::string, Record, std::less<>> saves_;
};

}  // namespace tovel::files
