#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace tovel::updates {

// Fetches a manifest or an installer. A failure is a short reason for the log.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual std::variant<std::vector<std::uint8_t>, std::string> get(const std::string& url,
                                                                    std::size_t max_bytes) = 0;
  // Ends every transfer in progress and refuses new ones (the process is ending).
  virtual void cancel_all() = 0;
};

}  // namespace tovel::updates
