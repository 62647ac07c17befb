#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devservice/backend.h"
#include "devservice/tls_origins.h"
#include "devservice/update_site.h"
#include "util/error.h"

namespace mirtal::devservice {

// An answer given instead of the seeded service's own.
struct Scripted {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  // The answer is held back this long (a listener that closes, or the service's end, cuts
  // the wait short): long delays stand in for an origin that hangs.
  std::chrono::milliseconds delay{0};
  // How many requests it answers before the service answers again; 0 for every request.
  int times = 1;
};

inline Scripted answer(int status, std::string body, std::string contentType = "application/json") {
  Scripted s;
  s.status = status;
  s.body = std::move(body);
  s.contentType = std::move(contentType);
  return s;
}

// An origin that keeps the request waiting for the given time.
inline Scripted hang(std::chrono::milliseconds delay) {
  Scripted s;
  s.delay = delay;
  return s;
}

inline Scripted repeated(Scripted s, int times) {
  s.times = times;
  return s;
}

// A request as the fake service received it.
struct RecordedRequest {
  // Index of the origin it came in on; origins().size() for the plain-HTTP site.
  std::size_t origin = 0;
  std::string method;
  // The request target as sent: path and query, still percent-encoded.
  std::string target;
  // The decoded path, without the query.
  std::string path;
  // As the HTTP server hands them over: it decodes percent-escapes in header values.
  httplib::Headers headers;
  std::string body;
  std::string remoteAddr;

  bool hasHeader(std::string_view name) const { return headers.find(std::string(name)) != headers.end(); }
  std::string header(std::string_view name) const;
};

struct FakeServiceOptions {
  std::string host = "127.0.0.1";
  // One HTTPS origin per entry; 0 takes any free port.
  std::vector<int> ports = {0, 0};
  // A plain-HTTP listener for the site's pages (sign-in, payment) so that a browser needs
  // no certificate exception; none: the pages are served by the first origin.
  std::optional<int> sitePort;
  // Where the CA certificate is written; empty: into a fresh temporary folder that is
  // removed with the service.
  std::filesystem::path caFile;
  BackendOptions backend;
  // A newer build that every origin's site paths offer as an update; none: no manifest.
  std::optional<PublishedBuild> update;
};

// A scriptable fake of the VPN service's HTTPS API. Every origin is its own listener with
// a certificate from the test CA (TlsOrigins); by default they all answer as one seeded service
// (Backend), and tests can script answers per origin, close an origin so that connections
// are refused, and read every request that arrived.
class FakeService {
 public:
  static Result<std::unique_ptr<FakeService>> start(FakeServiceOptions options = {});
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  const std::vector<std::string>& origins() const { return origins_; }
  const std::string& siteOrigin() const { return siteOrigin_; }
  // The origins as the client's MIRTAL_API_ORIGINS lists them: separated by commas.
  std::string originList() const;
  const std::filesystem::path& caFile() const { return caFile_; }
  Backend& backend() { return backend_; }

  // Scripts the next answers to method and path (decoded, without the query) on one origin,
  // or on every origin when none is given. Scripts of one route answer in the order given.
  void script(std::optional<std::size_t> origin, std::string method, std::string path, Scripted answer);
  void clearScripts();

  // Closes an origin's listener: connections to it are refused until it is reopened.
  void refuse(std::size_t origin);
  Status reopen(std::size_t origin);

  std::vector<RecordedRequest> requests() const;
  void clearRequests();

 private:
  struct Listener;
  struct Route {
    std::optional<std::size_t> origin;
    std::string method;
    std::string path;
    Scripted answer;
  };

  FakeService(FakeServiceOptions options, std::unique_ptr<TlsOrigins> tls);
  Status open(std::size_t index, int port);
  void serve(std::size_t origin, const httplib::Request& request, httplib::Response& response);
  std::optional<Scripted> takeScript(std::size_t origin, const httplib::Request& request);
  // Waits the delay unless the origin closes first; false when it did.
  bool hold(std::size_t origin, std::chrono::milliseconds delay);
  void close(Listener& listener);

  FakeServiceOptions options_;
  std::unique_ptr<TlsOrigins> tls_;
  Backend backend_;
  std::optional<UpdateSite> updates_;
  std::filesystem::path tempDir_;
  std::filesystem::path caFile_;
  std::vector<std::string> origins_;
  std::string siteOrigin_;
  std::vector<std::unique_ptr<Listener>> listeners_;  // the origins, then the site if any

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Route> scripts_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace mirtal::devservice
