#include "api/http1.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

#include "util/text.h"

namespace mirtal {

namespace {

constexpr std::size_t kHeadLimit = 64 * 1024;
constexpr std::size_t kChunkLineLimit = 4 * 1024;

bool hasBody(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

// Whether the comma-separated header value holds the token, in any case.
bool listHas(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const auto comma = std::min(list.find(','), list.size());
    if (toLowerAscii(trimSpace(list.substr(0, comma))) == token) return true;
    list.remove_prefix(std::min(comma + 1, list.size()));
  }
  return false;
}

std::optional<std::uint64_t> parseDecimal(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Where the body goes: kept in the answer, or handed to the caller's sink; at most `limit`
// bytes either way.
class BodyOut {
 public:
  BodyOut(std::string& kept, BodySink* sink, std::size_t limit) : kept_(kept), sink_(sink), limit_(limit) {}

  std::size_t room() const { return limit_ - count_; }

  Status put(std::string_view bytes) {
    count_ += bytes.size();
    if (!sink_) {
      kept_.append(bytes);
      return {};
    }
    if (!sink_->write(bytes)) return fail("network_error: the body's reader stopped");
    return {};
  }

 private:
  std::string& kept_;
  BodySink* sink_;
  std::size_t limit_;
  std::size_t count_ = 0;
};

// The answer's bytes as they arrive, read in blocks and handed out by line or by count.
class AnswerReader {
 public:
  AnswerReader(const Context& ctx, TcpConnection& connection) : ctx_(ctx), connection_(connection) {}

  // The next line without its end (CRLF, or a bare LF); an error past `limit` bytes.
  Result<std::string> line(std::size_t limit) {
    while (true) {
      const auto end = buffer_.find('\n', start_);
      if (end != std::string::npos) {
        std::string out = buffer_.substr(start_, end - start_);
        start_ = end + 1;
        if (out.ends_with('\r')) out.pop_back();
        return out;
      }
      if (buffer_.size() - start_ > limit) return fail("network_error: answer line too long");
      if (auto more = fill(); !more) return fail(more.error());
    }
  }

  // Hands up to n bytes to out; fewer only when the connection ends first (an error then).
  Status take(BodyOut& out, std::size_t n) {
    while (n > 0) {
      if (start_ == buffer_.size())
        if (auto more = fill(); !more) return more;
      const std::size_t count = std::min(n, buffer_.size() - start_);
      if (auto put = out.put(std::string_view(buffer_).substr(start_, count)); !put) return put;
      start_ += count;
      n -= count;
    }
    return {};
  }

  // Hands out what comes until the connection ends or out is full; true if it ended.
  Result<bool> takeToEnd(BodyOut& out) {
    while (out.room() > 0) {
      if (start_ == buffer_.size()) {
        auto more = fill();
        if (!more && more.error().text() == "eof") return true;
        if (!more) return fail(more.error());
      }
      const std::size_t count = std::min(out.room(), buffer_.size() - start_);
      if (auto put = out.put(std::string_view(buffer_).substr(start_, count)); !put) return fail(put.error());
      start_ += count;
    }
    return false;
  }

  bool received() const { return !buffer_.empty() || dropped_ > 0; }
  bool drained() const { return start_ == buffer_.size(); }
  std::size_t consumed() const { return dropped_ + start_; }

 private:
  Status fill() {
    if (start_ > 0) {
      dropped_ += start_;
      buffer_.erase(0, start_);
      start_ = 0;
    }
    std::array<char, 16 * 1024> block;
    auto read = connection_.readSome(ctx_, block);
    if (!read) return fail(read.error());
    if (*read == 0) return fail("eof");
    buffer_.append(block.data(), *read);
    return {};
  }

  const Context& ctx_;
  TcpConnection& connection_;
  std::string buffer_;
  std::size_t start_ = 0;
  std::size_t dropped_ = 0;
};

struct AnswerHead {
  int status = 0;
  bool keepAlive = false;
  bool chunked = false;
  bool delimitedByEnd = false;  // no length given: the body runs to the connection's end
  std::optional<std::uint64_t> length = std::nullopt;
};

// "HTTP/1.x NNN reason": the status, and whether it is HTTP/1.1 or later.
std::optional<std::pair<int, bool>> parseStatusLine(std::string_view line) {
  if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ') return std::nullopt;
  auto status = parseDecimal(line.substr(9, 3));
  if (!status || *status < 100 || (line.size() > 12 && line[12] != ' ')) return std::nullopt;
  return std::pair(static_cast<int>(*status), line[7] != '0');
}

// One answer head; informational answers before it are read past.
Result<AnswerHead> readHead(AnswerReader& reader) {
  while (true) {
    const std::size_t begun = reader.consumed();
    auto statusLine = reader.line(kHeadLimit);
    if (!statusLine) return fail(statusLine.error());
    auto status = parseStatusLine(*statusLine);
    if (!status) return fail("network_error: not an HTTP answer");
    AnswerHead head{.status = status->first, .keepAlive = status->second};
    bool lengthSeen = false, encoded = false, lengthBroken = false;
    while (true) {
      auto line = reader.line(kHeadLimit);
      if (!line) return fail(line.error());
      if (reader.consumed() - begun > kHeadLimit) return fail("network_error: answer head too large");
      if (line->empty()) break;
      const auto colon = line->find(':');
      if (colon == std::string::npos) continue;
      const std::string name = toLowerAscii(std::string_view(*line).substr(0, colon));
      const std::string_view value = trimSpace(std::string_view(*line).substr(colon + 1));
      if (name == "connection") {
        if (listHas(value, "close")) head.keepAlive = false;
        if (listHas(value, "keep-alive")) head.keepAlive = true;
      } else if (name == "transfer-encoding") {
        encoded = true;
        head.chunked = toLowerAscii(value).ends_with("chunked");
      } else if (name == "content-length") {
        auto length = parseDecimal(value);
        lengthBroken = lengthBroken || !length || (lengthSeen && length != head.length);
        head.length = length;
        lengthSeen = true;
      }
    }
    if (head.status >= 200 || head.status == 101) {
      if (encoded) head.length.reset();
      if (lengthBroken && !encoded) return fail("network_error: bad Content-Length");
      head.delimitedByEnd = !head.chunked && !head.length;
      return head;
    }
  }
}

// The chunked body: chunk by chunk until the last, then the trailer; at most the room of out.
Result<bool> readChunks(AnswerReader& reader, BodyOut& out) {
  while (true) {
    auto sizeLine = reader.line(kChunkLineLimit);
    if (!sizeLine) return fail(sizeLine.error());
    std::string_view digits = trimSpace(std::string_view(*sizeLine).substr(0, sizeLine->find(';')));
    std::uint64_t size = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
      return fail("network_error: bad chunk size");
    if (size == 0) break;
    if (size > out.room()) {
      if (auto taken = reader.take(out, out.room()); !taken) return fail(taken.error());
      return false;
    }
    if (auto taken = reader.take(out, static_cast<std::size_t>(size)); !taken) return fail(taken.error());
    auto crlf = reader.line(kChunkLineLimit);
    if (!crlf) return fail(crlf.error());
    if (!crlf->empty()) return fail("network_error: bad chunk end");
  }
  while (true) {
    auto trailer = reader.line(kHeadLimit);
    if (!trailer) return fail(trailer.error());
    if (trailer->empty()) return true;
  }
}

// Reads the body into out; whether the whole of it was read.
Result<bool> readBody(AnswerReader& reader, const AnswerHead& head, BodyOut& out) {
  if (head.chunked) return readChunks(reader, out);
  if (head.length) {
    const bool whole = *head.length <= out.room();
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(*head.length, out.room()));
    if (auto taken = reader.take(out, wanted); !taken) return fail(taken.error());
    return whole;
  }
  return reader.takeToEnd(out);
}

}  // namespace

std::string requestHead(const RequestLine& line, const HeaderList& headers, std::optional<std::size_t> bodySize,
                        bool keepConnection) {
  std::string head;
  head.append(line.method).append(" ").append(line.target).append(" HTTP/1.1\r\n");
  head.append("Host: ").append(line.host).append("\r\n");
  for (const auto& [name, value] : headers) head.append(name).append(": ").append(value).append("\r\n");
  if (bodySize || hasBody(line.method)) head.append("Content-Length: " + std::to_string(bodySize.value_or(0)) + "\r\n");
  if (!keepConnection) head.append("Connection: close\r\n");
  head.append("\r\n");
  return head;
}

std::expected<Http1Answer, Http1Failure> exchange(const Context& ctx, TcpConnection& connection,
                                                  std::string_view head, std::optional<std::string_view> body,
                                                  bool headRequest, std::size_t readLimit, BodySink* sink) {
  if (auto sent = connection.writeAll(ctx, head); !sent) return std::unexpected(Http1Failure{sent.error(), true});
  if (body && !body->empty())
    if (auto sent = connection.writeAll(ctx, *body); !sent) return std::unexpected(Http1Failure{sent.error(), true});

  AnswerReader reader(ctx, connection);
  auto answerHead = readHead(reader);
  if (!answerHead) return std::unexpected(Http1Failure{answerHead.error(), !reader.received()});

  Http1Answer out;
  out.answer.status = answerHead->status;
  const bool bodiless = headRequest || answerHead->status == 204 || answerHead->status == 304;
  if (bodiless) {
    out.reusable = answerHead->keepAlive && reader.drained();
    return out;
  }
  BodyOut bodyOut(out.answer.body, sink && sink->accepts(out.answer.status) ? sink : nullptr, readLimit);
  auto whole = readBody(reader, *answerHead, bodyOut);
  out.reusable = whole && *whole && answerHead->keepAlive && !answerHead->delimitedByEnd && reader.drained();
  return out;
}

Status openTunnel(const Context& ctx, TcpConnection& connection, std::string_view authority) {
  const std::string request = requestHead({"CONNECT", authority, authority}, {}, std::nullopt, true);
  if (auto sent = connection.writeAll(ctx, request); !sent) return sent;
  AnswerReader reader(ctx, connection);
  auto head = readHead(reader);
  if (!head) return fail(head.error());
  if (head->status / 100 != 2) return fail("network_error: the proxy refused the tunnel (" + std::to_string(head->status) + ")");
  // The tunnel's first bytes are the client's: anything the proxy sent on would be lost.
  if (!reader.drained()) return fail("network_error: the proxy answered past its head");
  return {};
}

}  // namespace mirtal
