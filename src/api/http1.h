#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "api/transport.h"
#include "platform/net.h"
#include "util/context.h"
#include "util/error.h"

namespace mirtal {

// HTTP/1.1 over an open connection: the request as it is written, the answer as it is read.

struct RequestLine {
  std::string_view method;
  // The path and query, or the whole address when the request goes to a proxy in the clear.
  std::string_view target;
  // The Host header: the address's host, and its port unless it is the scheme's own.
  std::string_view host;
};

// The request's head: its line, Host, the caller's headers in their order, the body's length
// (always for a method that carries one), and "Connection: close" when the connection is
// not to be kept.
std::string requestHead(const RequestLine& line, const HeaderList& headers, std::optional<std::size_t> bodySize,
                        bool keepConnection);

struct Http1Answer {
  HttpAnswer answer;
  // The answer was read to its end and the server keeps the connection open for another.
  bool reusable = false;
};

struct Http1Failure {
  Error error;
  // Not a byte of an answer arrived: a connection kept from before may have been closed by
  // the server in the meantime, and the request can go again on a new one.
  bool nothingReceived = false;
};

// Writes the request and reads its answer: the status and headers, then the body as its
// length, its chunks or the connection's end delimit it, keeping at most readLimit bytes and
// reading no further; a sink that accepts the status takes the body in place of the answer.
// Once the status has arrived it is an answer, whatever becomes of the body: a read that
// breaks off keeps what came.
std::expected<Http1Answer, Http1Failure> exchange(const Context& ctx, TcpConnection& connection,
                                                  std::string_view head, std::optional<std::string_view> body,
                                                  bool headRequest, std::size_t readLimit, BodySink* sink);

// Asks an HTTP proxy for a tunnel to the authority ("host:port"); fails unless it agrees.
Status openTunnel(const Context& ctx, TcpConnection& connection, std::string_view authority);

}  // namespace mirtal
