#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Windows speaks UTF-16; the host speaks UTF-8. These convert at the edge, and turn the system's
// error codes into its own sentences for the texts that carry a reason.
namespace tovel::win32 {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The system's description of an error code (GetLastError, an HRESULT), in the user's language,
// without the line break Windows ends it with. A code without a description reads "error 0x…".
std::string system_message(std::uint32_t code);
// The same for the calling thread's last error.
std::string last_error_message();

}  // namespace tovel::win32
