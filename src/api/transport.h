#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/context.h"
#include "util/error.h"

namespace mirtal {

// Header names and values in the order they are sent.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A header name in canonical form ("x-hwid" → "X-Hwid"); a name that is not a valid
// header token is returned unchanged.
std::string canonicalHeaderName(std::string_view name);

// Sets a header: a later value for the same name (compared case-insensitively) replaces
// the earlier one in its place.
void setHeader(HeaderList& headers, std::string_view name, std::string value);

// Percent-encodes every byte except the unreserved ASCII characters, with upper-case hex:
// safe as one path segment or a header value, and readable as ASCII whatever the text.
std::string escapePathSegment(std::string_view text);
// As a query component: like a path segment, but a space becomes "+".
std::string escapeQueryComponent(std::string_view text);

// Takes an answer's body as it arrives, for a body too large to hold in memory (a download
// streamed to disk).
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Called with the status before any of the body arrives; false leaves the body to the
  // answer, as without a sink.
  virtual bool accepts(int status) = 0;
  // False stops the read; the sink keeps its own reason.
  virtual bool write(std::string_view bytes) = 0;
};

struct HttpRequest {
  std::string method;
  std::string url;
  HeaderList headers = {};
  // Not copied: it must stay alive until send returns.
  std::optional<std::string_view> body = std::nullopt;
  std::chrono::milliseconds timeout{0};
  // At most this many bytes of the answer's body are kept (or handed to the sink); the rest
  // is not read.
  std::size_t readLimit = 0;
  // Not owned: it must stay alive until send returns. Null: the body is kept in the answer.
  BodySink* sink = nullptr;
  // nullopt: through the proxy the environment names for the address, if any; "": straight,
  // whatever the environment says; "host:port": through that HTTP proxy.
  std::optional<std::string> proxy = std::nullopt;
  // On a connection of its own, closed afterwards, never one kept from before.
  bool freshConnection = false;
};

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// Why a request produced no answer.
struct SendFailure {
  Error error;
  // The request itself was unusable (bad method, address or header): no other origin helps.
  bool unbuildable = false;
};

// The HTTPS client under the API: HTTP/1.1 on the platform's connections, each wait of which
// ends as soon as the caller's context does. A connection whose answer was read whole is kept
// for the next request to the same place. Safe for concurrent use.
class Transport {
 public:
  // caFile: an extra trusted CA (PEM) added to the system's roots; empty for none.
  explicit Transport(std::filesystem::path caFile = {});
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // One try. An answer of any status is an answer; a body read that breaks off after the
  // status has arrived keeps what was read. A context that ends first gives its error.
  std::expected<HttpAnswer, SendFailure> send(const Context& ctx, const HttpRequest& request) const;

 private:
  class IdleConnections;
  // Whether the trusted roots could be read, learnt at the first https request.
  Status rootsLoaded() const;

  std::filesystem::path caFile_;
  mutable std::once_flag rootsChecked_;
  mutable Status roots_;
  std::unique_ptr<IdleConnections> idle_;
};

}  // namespace mirtal
