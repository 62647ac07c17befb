#pragma once

#include <curl/curl.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "util/context.h"
#include "util/error.h"

namespace mirtal {

// Owners of libcurl's (and the C library's) handles.
template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using CurlEasy = std::unique_ptr<CURL, FreeWith<curl_easy_cleanup>>;
using CurlMulti = std::unique_ptr<CURLM, FreeWith<curl_multi_cleanup>>;
using CurlSlist = std::unique_ptr<curl_slist, FreeWith<curl_slist_free_all>>;
using CurlUrl = std::unique_ptr<CURLU, FreeWith<curl_url_cleanup>>;
using CFile = std::unique_ptr<FILE, FreeWith<std::fclose>>;

// libcurl's process-wide set-up, done once before the first handle.
void initCurlOnce();

// The system's trusted roots plus the certificates of an extra CA file (none when empty). Made
// once per process for each file (again when the file changes) and shared, so that no new
// connection reads the system's roots again. Those in a hashed folder are read as chains need
// them.
Result<std::shared_ptr<X509_STORE>> trustedRoots(const std::filesystem::path& extra);

// Makes every TLS connection of the handle trust exactly `roots`, which must outlive the
// handle's transfers. False when the TLS library under libcurl cannot be told.
bool useTrustedRoots(CURL* easy, X509_STORE* roots);

// An answer body kept up to a limit: the transfer stops there and the rest is never read.
struct LimitedBody {
  std::string data;
  std::size_t limit = 0;
  bool cut = false;  // the answer went on past the limit
  // libcurl's write callback, with the LimitedBody as its user data.
  static size_t write(char* ptr, size_t size, size_t count, void* user);
};

struct CurlOutcome {
  bool finished = false;  // the transfer ended, with result
  CURLcode result = CURLE_OK;
};

// Runs one transfer on the multi handle until it ends or the context does; the context's end
// wakes the wait at once. The easy handle is on the multi handle only meanwhile.
CurlOutcome performTransfer(const Context& ctx, CURLM* multi, CURL* easy);

}  // namespace mirtal
