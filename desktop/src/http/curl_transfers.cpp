#include "http/curl_multi.hpp"

// The part of the libcurl loop that is the same on every system: the table of transfers and what
// happens when one is added, removed, resumed or finished. How sockets are watched differs by
// system (curl_multi.cpp, curl_multi_win32.cpp); every function here runs on the loop's strand.
namespace tovel::http {

bool CurlMulti::add(CURL* easy, Done done) {
  if (stopped_) return false;
  if (curl_multi_add_handle(multi_, easy) != CURLM_OK) return false;
  transfers_[easy] = std::move(done);
  return true;
}

void CurlMulti::remove(CURL* easy) {
  if (transfers_.erase(easy) == 0) return;
  curl_multi_remove_handle(multi_, easy);
}

void CurlMulti::resume(CURL* easy) {
  if (!transfers_.contains(easy)) return;
  // May call the transfer's write callback at once with the data it kept back.
  curl_easy_pause(easy, CURLPAUSE_CONT);
  collect_finished();
}

void CurlMulti::collect_finished() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    const CURLcode result = msg->data.result;
    auto it = transfers_.find(easy);
    if (it == transfers_.end()) continue;
    Done done = std::move(it->second);
    transfers_.erase(it);
    curl_multi_remove_handle(multi_, easy);
    if (done) done(result);
  }
}

}  // namespace tovel::http
