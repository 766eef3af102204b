#pragma once
// libcurl, loaded by the first transfer rather than with the shell: the library and the ones it
// needs cost every start-up about 17 ms and 4.5 MiB, for what only an update check uses.
#include <curl/curl.h>

namespace cv::update_download {

struct CurlLib {
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

// The library, loaded and globally set up once; throws std::runtime_error saying what failed.
// Every handle comes from it, so whoever holds one may call it without a check.
const CurlLib& curl_lib();

}  // namespace cv::update_download
