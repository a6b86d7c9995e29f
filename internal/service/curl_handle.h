#ifndef UPDATER_INTERNAL_SERVICE_CURL_HANDLE_H_
#define UPDATER_INTERNAL_SERVICE_CURL_HANDLE_H_

#include <curl/curl.h>

#include <utility>

namespace updater {

// The one owner of a libcurl handle. Move-only; moving in frees the handle
// held before. libcurl's clean-up functions report nothing worth acting on,
// so there is no close() with an error, only reset().
template <typename T, auto Free>
class CurlHandle {
 public:
  CurlHandle() = default;
  explicit CurlHandle(T* handle) : handle_(handle) {}
  ~CurlHandle() { reset(); }
  CurlHandle(CurlHandle&& other) noexcept : handle_(other.release()) {}
  CurlHandle& operator=(CurlHandle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = other.release();
    }
    return *this;
  }
  CurlHandle(const CurlHandle&) = delete;
  CurlHandle& operator=(const CurlHandle&) = delete;

  T* get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  T* release() { return std::exchange(handle_, nullptr); }
  void reset() {
    if (handle_ != nullptr) Free(std::exchange(handle_, nullptr));
  }

 private:
  T* handle_ = nullptr;
};

using CurlEasy = CurlHandle<CURL, curl_easy_cleanup>;
using CurlMulti = CurlHandle<CURLM, curl_multi_cleanup>;

}  // namespace updater

#endif  // UPDATER_INTERNAL_SERVICE_CURL_HANDLE_H_
