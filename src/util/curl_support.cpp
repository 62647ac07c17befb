#include "util/curl_support.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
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

size_t LimitedBody::write(char* ptr, size_t size, size_t count, void* user) {
  auto* body = static_cast<LimitedBody*>(user);
  size_t n = size * count;
  size_t room = body->limit - body->data.size();
  body->data.append(ptr, std::min(n, room));
  if (n <= room) return n;
  // Returning less than offered stops the transfer.
  body->cut = true;
  return 0;
}

CurlOutcome performTransfer(const Context& ctx, CURLM* multi, CURL* easy) {
  curl_multi_add_handle(multi, easy);
  {
    auto wake = ctx.onDone([multi] { curl_multi_wakeup(multi); });
    int running = 1;
    while (running && !ctx.done()) {
      if (curl_multi_perform(multi, &running) != CURLM_OK) break;
      if (running) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }
  CurlOutcome outcome;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &queued))
    if (msg->msg == CURLMSG_DONE) outcome = {true, msg->data.result};
  curl_multi_remove_handle(multi, easy);
  return outcome;
}

}  // namespace mirtal
