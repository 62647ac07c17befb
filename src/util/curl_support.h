#pragma once

#include <curl/curl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <memory>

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

// The system's trusted roots plus the certificates of an extra CA file (none when empty). Read
// once per process for each file (again when the file changes) and shared: parsing the
// system bundle costs tens of milliseconds, too much for every new connection.
Result<std::shared_ptr<X509_STORE>> trustedRoots(const std::filesystem::path& extra);

// Makes every TLS connection of the handle trust exactly `roots`, which must outlive the
// handle's transfers. False when the TLS library under libcurl cannot be told.
bool useTrustedRoots(CURL* easy, X509_STORE* roots);

}  // namespace mirtal
