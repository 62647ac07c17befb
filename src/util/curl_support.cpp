#include "util/curl_support.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <map>
#include <mutex>

namespace mirtal {

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result<std::shared_ptr<X509_STORE>> trustedRoots(const std::filesystem::path& extra) {
  static std::mutex mu;
  static std::map<std::pair<std::filesystem::path, std::filesystem::file_time_type>,
                  std::shared_ptr<X509_STORE>>
      stores;
  std::error_code ec;
  // A file rewritten since (a fake service started again) is read again.
  auto key = std::pair(extra, extra.empty() ? std::filesystem::file_time_type() : last_write_time(extra, ec));
  std::lock_guard lock(mu);
  if (auto it = stores.find(key); it != stores.end()) return it->second;

  std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
  if (!store) return fail("tls: cannot create a certificate store");
  X509_STORE_set_default_paths(store.get());
  if (!extra.empty()) {
    CFile in(std::fopen(extra.c_str(), "rb"));
    bool any = false;
    while (X509* cert = in ? PEM_read_X509(in.get(), nullptr, nullptr, nullptr) : nullptr) {
      X509_STORE_add_cert(store.get(), cert);
      X509_free(cert);
      any = true;
    }
    ERR_clear_error();
    if (!any) return fail("ca_file: no certificate could be read from " + extra.string());
  }
  stores.emplace(key, store);
  return store;
}

namespace {

CURLcode installRoots(CURL*, void* sslContext, void* roots) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslContext), static_cast<X509_STORE*>(roots));
  return CURLE_OK;
}

}  // namespace

bool useTrustedRoots(CURL* easy, X509_STORE* roots) {
  if (curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &installRoots) != CURLE_OK) return false;
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, roots);
  // The store set above is the whole trust: libcurl need not read a bundle of its own.
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  return true;
}

}  // namespace mirtal
