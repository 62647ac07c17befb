#include "api/transport.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <map>
#include <cstdio>
#include <mutex>

#include "util/text.h"

namespace mirtal {

namespace {

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return isTokenChar(c); });
}

// A header value must not be able to end its line and start another one.
bool isSafeHeaderValue(std::string_view v) {
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string curlEscape(std::string_view text) {
  initCurlOnce();
  char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  if (!escaped) return {};
  std::string out(escaped);
  curl_free(escaped);
  return out;
}

struct Sink {
  std::string body;
  std::size_t limit = 0;
};

size_t writeBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  size_t room = sink->limit - sink->body.size();
  sink->body.append(data, std::min(n, room));
  // Returning less than offered stops the transfer: the rest of the body is never read.
  return n <= room ? n : 0;
}

template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using EasyHandle = std::unique_ptr<CURL, Deleter<curl_easy_cleanup>>;
using MultiHandle = std::unique_ptr<CURLM, Deleter<curl_multi_cleanup>>;
using HeaderSlist = std::unique_ptr<curl_slist, Deleter<curl_slist_free_all>>;
using UrlHandle = std::unique_ptr<CURLU, Deleter<curl_url_cleanup>>;
using File = std::unique_ptr<FILE, Deleter<std::fclose>>;

bool isWebAddress(const std::string& url) {
  UrlHandle u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return false;
  bool web = std::string_view(scheme) == "https" || std::string_view(scheme) == "http";
  curl_free(scheme);
  return web;
}

std::unexpected<SendFailure> unbuildable(std::string text) {
  return std::unexpected(SendFailure{Error(std::move(text)), true});
}

}  // namespace

std::string canonicalHeaderName(std::string_view name) {
  if (!isToken(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

void setHeader(HeaderList& headers, std::string_view name, std::string value) {
  auto key = toLowerAscii(name);
  for (auto& [n, v] : headers) {
    if (toLowerAscii(n) == key) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::move(value));
}

std::string escapePathSegment(std::string_view text) { return curlEscape(text); }

std::string escapeQueryComponent(std::string_view text) {
  std::string escaped = curlEscape(text);
  std::string out;
  out.reserve(escaped.size());
  for (size_t i = 0; i < escaped.size(); ++i) {
    if (escaped.compare(i, 3, "%20") == 0) {
      out += '+';
      i += 2;
    } else {
      out += escaped[i];
    }
  }
  return out;
}

struct Transport::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  // The trusted roots: the system's and the extra CA. Every new TLS connection takes this
  // store instead of parsing the system bundle again (tens of milliseconds each time).
  std::shared_ptr<X509_STORE> roots;
  bool extraRoots = false;
  std::optional<std::string> caError;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Shared*>(user)->locks[data].unlock(); }

  static CURLcode useRoots(CURL*, void* sslContext, void* user) {
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslContext), static_cast<Shared*>(user)->roots.get());
    return CURLE_OK;
  }
};

namespace {

// Stores are read once per process for each extra CA file (none included) and shared by
// every transport: clients made per use (probes) then pay for the system bundle only once.
Result<std::shared_ptr<X509_STORE>> trustedRoots(const std::filesystem::path& extra) {
  static std::mutex mu;
  static std::map<std::pair<std::filesystem::path, std::filesystem::file_time_type>, std::shared_ptr<X509_STORE>>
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
    File in(std::fopen(extra.c_str(), "rb"));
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

}  // namespace

Transport::Transport(const std::filesystem::path& caFile) : shared_(std::make_unique<Shared>()) {
  initCurlOnce();
  shared_->share = curl_share_init();
  curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
  curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, shared_.get());
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  if (auto roots = trustedRoots(caFile)) {
    shared_->roots = *roots;
    shared_->extraRoots = !caFile.empty();
  } else {
    shared_->caError = roots.error().text();
  }
}

Transport::~Transport() {
  curl_share_cleanup(shared_->share);
}

std::expected<HttpAnswer, SendFailure> Transport::send(const Context& ctx, const HttpRequest& request) const {
  if (shared_->caError) return unbuildable(*shared_->caError);
  if (!isToken(request.method)) return unbuildable("bad_request: invalid method \"" + request.method + "\"");
  if (!isWebAddress(request.url)) return unbuildable("bad_request: invalid address \"" + request.url + "\"");

  HeaderSlist headers;
  auto append = [&](const std::string& line) { headers.reset(curl_slist_append(headers.release(), line.c_str())); };
  for (const auto& [name, value] : request.headers) {
    if (!isToken(name) || !isSafeHeaderValue(value)) return unbuildable("bad_request: invalid header " + name);
    // "Name;" is libcurl's way to send a header with an empty value.
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  // libcurl would otherwise add a form Content-Type to a body-less POST and delay larger
  // bodies behind "Expect: 100-continue".
  auto hasHeader = [&](std::string_view n) {
    return std::any_of(request.headers.begin(), request.headers.end(),
                       [&](const auto& h) { return toLowerAscii(h.first) == toLowerAscii(n); });
  };
  if (!hasHeader("Content-Type")) append("Content-Type:");
  append("Expect:");

  EasyHandle easy(curl_easy_init());
  MultiHandle multi(curl_multi_init());
  if (!easy || !multi) return std::unexpected(SendFailure{Error("network: cannot create a request"), false});
  CURL* e = easy.get();
  Sink sink{.body = {}, .limit = request.readLimit};
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &writeBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  if (request.body) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body->data());
  } else if (request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
    // Sent with "Content-Length: 0", as servers expect of a body-less POST.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
  }
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Shared::useRoots) == CURLE_OK) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, shared_.get());
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  } else if (shared_->extraRoots) {
    return unbuildable("ca_file: this TLS library cannot take an extra CA");
  }

  curl_multi_add_handle(multi.get(), e);
  int running = 1;
  {
    CURLM* m = multi.get();
    auto wake = ctx.onDone([m] { curl_multi_wakeup(m); });
    while (true) {
      curl_multi_perform(m, &running);
      if (running == 0 || ctx.done()) break;
      curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    }
  }
  CURLcode result = CURLE_OK;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued))
    if (msg->msg == CURLMSG_DONE) result = msg->data.result;
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  curl_multi_remove_handle(multi.get(), e);

  if (running != 0) return std::unexpected(SendFailure{ctx.err().value_or(Error("canceled")), false});
  if (status > 0) return HttpAnswer{static_cast<int>(status), std::move(sink.body)};
  return std::unexpected(SendFailure{Error(std::string("network: ") + curl_easy_strerror(result)), false});
}

}  // namespace mirtal
