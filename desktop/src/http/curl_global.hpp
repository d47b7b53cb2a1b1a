#pragma once

// libcurl's process-wide set-up. curl_global_init must run once, before the first handle, and
// never twice at the same time, so every part of the host that uses libcurl (the fetch proxy, the
// media stream server's storage client, the update check) goes through this one place.
namespace tovel::http {

// Sets libcurl up on the first call; true when it is ready for use.
bool curl_ready();

}  // namespace tovel::http
