#include "api/api.h"

#include <string>

#include "util/jsonread.h"
#include "util/version.h"

namespace mirtal {

namespace {

using namespace std::string_literals;

constexpr std::size_t kAnswerLimit = 8 * 1024 * 1024;
constexpr std::size_t kReportAnswerLimit = 64 * 1024;
// Deeper answers are refused: the page and its JSON writer walk tables recursively.
constexpr int kMaxDepth = 128;

void setIdentityHeaders(HeaderList& headers) {
  for (auto& [name, value] : identityHeaders()) setHeader(headers, name, std::move(value));
}

// The error of an answer with status 400 or more: the service's own code when it sent one.
Error answerError(const Table& table, int status) {
  auto it = table.find("error");
  if (it != table.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
    return Error::api(it->get<std::string>(), status);
  return Error::api("http_" + std::to_string(status), status);
}

}  // namespace

std::string userAgent() { return "MirtalVPN-Windows/"s + versionName(); }

HeaderList identityHeaders() {
  return {{"Accept", "application/json"}, {"X-Mirtal-Client", "windows"}, {"User-Agent", userAgent()}};
}

Table decodeTable(std::string_view body) {
  auto parsed = readJson(body, kMaxDepth);
  if (!parsed || !parsed->is_object()) return Table::object();
  return std::move(*parsed);
}

API::API(APISettings settings, DeviceIdentity device)
    : settings_(std::move(settings)),
      device_(std::move(device)),
      transport_(std::make_unique<Transport>(settings_.caFile)) {}

Reply API::doContext(const Context& ctx, std::string_view method, std::string_view path,
                     std::string_view token, const std::optional<Table>& body,
                     const HeaderList& extraHeaders) const {
  std::optional<std::string> encoded;
  if (body) {
    try {
      encoded = body->dump();
    } catch (const Table::exception& e) {
      return {std::nullopt, Error("bad_request: "s + e.what())};
    }
  }

  HeaderList headers;
  setIdentityHeaders(headers);
  if (encoded) setHeader(headers, "Content-Type", "application/json");
  if (!token.empty()) setHeader(headers, "Authorization", "Bearer " + std::string(token));
  for (const auto& [name, value] : extraHeaders) setHeader(headers, canonicalHeaderName(name), value);

  const auto& origins = settings_.origins;
  const std::size_t start = active_.load();
  for (std::size_t i = 0; i < origins.size(); ++i) {
    const std::size_t index = (start + i) % origins.size();
    HttpRequest request{.method = std::string(method),
                        .url = origins[index] + std::string(path),
                        .headers = headers,
                        .body = encoded,
                        .timeout = settings_.requestTimeout,
                        .readLimit = kAnswerLimit};
    auto answer = transport_->send(ctx, request);
    if (!answer) {
      if (answer.error().unbuildable) return {std::nullopt, answer.error().error};
      if (auto ended = ctx.err()) return {std::nullopt, *ended};
      continue;
    }
    active_.store(index);
    Table table = decodeTable(answer->body);
    if (answer->status < 400) return {std::move(table), std::nullopt};
    Error error = answerError(table, answer->status);
    return {std::move(table), std::move(error)};
  }
  return {std::nullopt, Error::api("network", 0)};
}

Reply API::post(const Context& ctx, std::string_view path, std::string_view token, std::optional<Table> body) const {
  return doContext(ctx, "POST", path, token, body);
}

Reply API::get(const Context& ctx, std::string_view path, std::string_view token) const {
  return doContext(ctx, "GET", path, token);
}

Reply API::Login(const Context& ctx, std::string_view login, std::string_view password) const {
  return post(ctx, "/app/v1/login", "",
              Table{{"login", login}, {"password", password}, {"device_name", device()}});
}

Reply API::Register(const Context& ctx, std::string_view login, std::string_view password, std::string_view name) const {
  return post(ctx, "/app/v1/register", "",
              Table{{"login", login}, {"password", password}, {"name", name}, {"device_name", device()}});
}

Reply API::DesktopLoginStart(const Context& ctx) const {
  return post(ctx, "/app/v1/desktop-login", "", Table{{"device_name", device()}});
}

Reply API::DesktopLoginPoll(const Context& ctx, std::string_view loginId) const {
  return get(ctx, "/app/v1/desktop-login/" + escapePathSegment(loginId), "");
}

Reply API::TelegramLoginStart(const Context& ctx) const {
  return post(ctx, "/app/v1/telegram-login", "", Table{{"device_name", device()}});
}

Reply API::TelegramLoginPoll(const Context& ctx, std::string_view loginId) const {
  return get(ctx, "/app/v1/telegram-login/" + escapePathSegment(loginId), "");
}

Reply API::Session(const Context& ctx, std::string_view token) const { return get(ctx, "/app/v1/session", token); }

Reply API::Logout(const Context& ctx, std::string_view token) const { return post(ctx, "/app/v1/logout", token, std::nullopt); }

Reply API::Trial(const Context& ctx, std::string_view token) const { return post(ctx, "/app/v1/trial", token, std::nullopt); }

Reply API::Promo(const Context& ctx, std::string_view token, std::string_view code) const {
  return post(ctx, "/app/v1/promo", token, Table{{"code", code}});
}

Reply API::Catalog(const Context& ctx, std::string_view token) const { return get(ctx, "/app/v1/catalog", token); }

Reply API::Pay(const Context& ctx, std::string_view token, std::string_view tariffId, std::string_view method) const {
  return post(ctx, "/app/v1/pay", token, Table{{"tariff_id", tariffId}, {"method", method}});
}

Reply API::Devices(const Context& ctx, std::string_view token) const { return get(ctx, "/app/v1/devices", token); }

Reply API::ResetDevices(const Context& ctx, std::string_view token) const {
  return post(ctx, "/app/v1/devices/reset", token, std::nullopt);
}

Reply API::Inbox(const Context& ctx, std::string_view token, long long after) const {
  return get(ctx, "/app/v1/inbox?after=" + std::to_string(after), token);
}

Reply API::Xray(const Context& ctx, std::string_view token, std::string_view serverId) const {
  std::string path = "/app/v1/xray";
  if (!serverId.empty()) path += "?server=" + escapeQueryComponent(serverId);
  const HeaderList deviceHeaders = {
      {"x-device-os", "Windows"},
      {"x-network", "wifi"},
      {"x-hwid", hwid()},
      {"x-device-model", device()},
      {"x-app-version-code", std::to_string(versionCode())},
  };
  return doContext(ctx, "GET", path, token, std::nullopt, deviceHeaders);
}

Reply API::Version(const Context& ctx) const { return get(ctx, "/app/v1/version?platform=windows", ""); }

Status API::Report(const Context& ctx, std::string_view token, std::string_view archive, std::string_view note) const {
  HeaderList headers = identityHeaders();
  headers.insert(headers.end(), {{"Content-Type", "application/zip"},
                                 {"Authorization", "Bearer " + std::string(token)},
                                 {"X-Report-Note", escapePathSegment(note)}});
  for (const auto& origin : settings_.origins) {
    HttpRequest request{.method = "POST",
                        .url = origin + "/app/v1/report",
                        .headers = headers,
                        .body = archive,
                        .timeout = settings_.reportTimeout,
                        .readLimit = kReportAnswerLimit};
    auto answer = transport_->send(ctx, request);
    if (!answer) {
      if (answer.error().unbuildable) return fail(answer.error().error);
      if (auto ended = ctx.err()) return fail(*ended);
      continue;
    }
    if (answer->status < 400) return {};
    return fail(answerError(decodeTable(answer->body), answer->status));
  }
  return fail(Error::api("network", 0));
}

}  // namespace mirtal
