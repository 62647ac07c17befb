#include "platform/trusted_roots_linux.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>

#include "util/free_with.h"

namespace mirtal {

namespace {

// A name OpenSSL gives a certificate in a hashed folder: the subject's hash and a number.
bool isHashedName(std::string_view name) {
  return name.size() == 10 && name.ends_with(".0") &&
         std::all_of(name.begin(), name.end() - 2, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// The folders OpenSSL looks certificates up in by subject: SSL_CERT_DIR, a list, or its own.
bool systemHasHashedRoots() {
  const char* fromEnvironment = std::getenv(X509_get_default_cert_dir_env());
  std::string_view folders = fromEnvironment ? fromEnvironment : X509_get_default_cert_dir();
  while (!folders.empty()) {
    const auto end = folders.find(':');
    const std::filesystem::path folder(folders.substr(0, end));
    folders = end == std::string_view::npos ? std::string_view() : folders.substr(end + 1);
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
      if (isHashedName(entry.path().filename().native())) return true;
    }
  }
  return false;
}

// Whether SSL_CERT_FILE names a bundle other than the system's own.
bool bundleNamedApart() {
  const char* named = std::getenv(X509_get_default_cert_file_env());
  std::error_code ec;
  return named && !std::filesystem::equivalent(named, X509_get_default_cert_file(), ec);
}

// The system's roots. Where the system keeps them in a hashed folder, a chain's root is read
// from there when a connection first needs it: the whole bundle, read up front, costs about a
// megabyte and tens of milliseconds of processor time for roots that are never used. A
// bundle of its own named in SSL_CERT_FILE, or a system without such a folder, has the
// bundle read whole.
void addSystemRoots(X509_STORE* store) {
  if (bundleNamedApart() || !systemHasHashedRoots()) {
    X509_STORE_set_default_paths(store);
    return;
  }
  if (X509_LOOKUP* bySubject = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir()))
    X509_LOOKUP_add_dir(bySubject, nullptr, X509_FILETYPE_DEFAULT);
}

}  // namespace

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
  addSystemRoots(store.get());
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

}  // namespace mirtal
