#include "http/curl_global.hpp"

#include <curl/curl.h>

namespace tovel::http {

bool curl_ready() {
  // A function-local static is initialised exactly once, also when threads race to it.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

}  // namespace tovel::http
