#include "api/transport.h"

#include <curl/curl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "util/curl_support.h"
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

std::string curlEscape(std::string_view text) {
  initCurlOnce();
  char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  if (!escaped) return {};
  std::string out(escaped);
  curl_free(escaped);
  return out;
}

bool isWebAddress(const std::string& url) {
  CurlUrl u(curl_url());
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
  std::filesystem::path caFile;
  // libcurl's set-up and the trusted roots (the system's and the extra CA) are made at the
  // first request rather than at start, where they would hold up the first page: libcurl's
  // global set-up takes milliseconds, parsing the system bundle tens of them. Every new TLS
  // connection takes this store instead of parsing it again.
  std::once_flag prepared;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::shared_ptr<X509_STORE> roots;
  std::optional<std::string> caError;

  void prepare() {
    std::call_once(prepared, [this] {
      initCurlOnce();
      share = curl_share_init();
      curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
      curl_share_setopt(share, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      if (auto read = trustedRoots(caFile)) roots = *read;
      else caError = read.error().text();
    });
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[data].unlock();
  }
};

Transport::Transport(const std::filesystem::path& caFile) : shared_(std::make_unique<Shared>()) {
  shared_->caFile = caFile;
}

Transport::~Transport() {
  if (shared_->share) curl_share_cleanup(shared_->share);
}

namespace {

std::expected<CurlSlist, SendFailure> headerLines(const HeaderList& headers) {
  CurlSlist lines;
  auto append = [&](const std::string& line) {
    lines.reset(curl_slist_append(lines.release(), line.c_str()));
  };
  bool contentType = false;
  for (const auto& [name, value] : headers) {
    if (!isToken(name) || !isSafeHeaderValue(value))
      return unbuildable("bad_request: invalid header " + name);
    // "Name;" is libcurl's way to send a header with an empty value.
    append(value.empty() ? name + ";" : name + ": " + value);
    contentType = contentType || toLowerAscii(name) == "content-type";
  }
  // libcurl would otherwise add a form Content-Type to a body-less POST and hold larger
  // bodies back behind "Expect: 100-continue".
  if (!contentType) append("Content-Type:");
  append("Expect:");
  return lines;
}

void setMethodAndBody(CURL* e, const HttpRequest& request) {
  if (request.body) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body->data());
  } else if (request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
    // Sent with "Content-Length: 0", as servers expect of a body-less POST.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
  }
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
}

}  // namespace

std::expected<HttpAnswer, SendFailure> Transport::send(const Context& ctx, const HttpRequest& request) const {
  shared_->prepare();
  if (shared_->caError) return unbuildable(*shared_->caError);
  if (!isToken(request.method)) return unbuildable("bad_request: invalid method \"" + request.method + "\"");
  if (!isWebAddress(request.url)) return unbuildable("bad_request: invalid address \"" + request.url + "\"");
  auto headers = headerLines(request.headers);
  if (!headers) return std::unexpected(headers.error());

  CurlEasy easy(curl_easy_init());
  if (!easy) return std::unexpected(SendFailure{Error("network: cannot create a request"), false});
  CURL* e = easy.get();
  LimitedBody body{.data = {}, .limit = request.readLimit};
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers->get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &LimitedBody::write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);
  setMethodAndBody(e, request);
  if (!useTrustedRoots(e, shared_->roots.get()) && !shared_->caFile.empty()) {
    return unbuildable("ca_file: this TLS library cannot take an extra CA");
  }

  CurlMulti multi(curl_multi_init());
  if (!multi) return std::unexpected(SendFailure{Error("network: cannot create a request"), false});
  CurlOutcome outcome = performTransfer(ctx, multi.get(), e);
  if (!outcome.finished)
    return std::unexpected(SendFailure{ctx.err().value_or(Error("network: the request did not finish")), false});
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  // Once the status has arrived it is an answer, whatever became of the body.
  if (status > 0) return HttpAnswer{static_cast<int>(status), std::move(body.data)};
  return std::unexpected(
      SendFailure{Error(std::string("network: ") + curl_easy_strerror(outcome.result)), false});
}

}  // namespace mirtal
