#include "cv/update/curl_lib.hpp"

#include <dlfcn.h>

#include <mutex>
#include <stdexcept>
#include <string>

namespace cv::update_download {
namespace {

template <typename F>
void bind(void* lib, F& fn, const char* name) {
  fn = reinterpret_cast<F>(::dlsym(lib, name));
  if (!fn) throw std::runtime_error(std::string("libcurl lacks ") + name);
}

CurlLib load() {
  // Never unloaded: handles and the global state live as long as the process.
  void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = ::dlerror();
    throw std::runtime_error(std::string("libcurl cannot be loaded: ") + (why ? why : "?"));
  }
  CurlLib c{};
  bind(lib, c.easy_init, "curl_easy_init");
  bind(lib, c.easy_setopt, "curl_easy_setopt");
  bind(lib, c.easy_perform, "curl_easy_perform");
  bind(lib, c.easy_getinfo, "curl_easy_getinfo");
  bind(lib, c.easy_cleanup, "curl_easy_cleanup");
  bind(lib, c.easy_strerror, "curl_easy_strerror");
  bind(lib, c.slist_append, "curl_slist_append");
  bind(lib, c.slist_free_all, "curl_slist_free_all");
  CURLcode (*global_init)(long) = nullptr;
  bind(lib, global_init, "curl_global_init");
  if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("curl_global_init failed");
  return c;
}

}  // namespace

const CurlLib& curl_lib() {
  // A failed load is tried again by the next transfer (call_once ends without effect on a throw).
  static std::once_flag once;
  static CurlLib lib{};
  std::call_once(once, [] { lib = load(); });
  return lib;
}

}  // namespace cv::update_download
