#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/device.h"
#include "api/settings.h"
#include "api/transport.h"
#include "util/context.h"
#include "util/error.h"

namespace mirtal {

// A service answer as a generic JSON table: callers read the keys they need and pass the
// rest on untouched.
using Table = nlohmann::json;

// The outcome of one API request. An answer with an error status carries both its decoded
// table and the API error; a request that got no answer has no table.
struct Reply {
  std::optional<Table> table;
  std::optional<Error> error;

  explicit operator bool() const { return !error; }
};

// The service's HTTPS JSON API. One instance serves every task at once; the only thing that
// changes is the origin that answered last, which later requests try first.
class API {
 public:
  API(APISettings settings, DeviceIdentity device);

  // Every request ends when its context ends, whatever the request time limit says.
  // One request through the origin list: the identity headers, "Authorization" when the
  // token is not empty, the body as JSON, and the extra headers under canonical names.
  Reply doContext(const Context& ctx, std::string_view method, std::string_view path, std::string_view token,
                  const std::optional<Table>& body = std::nullopt, const HeaderList& extraHeaders = {}) const;

  Reply Login(const Context& ctx, std::string_view login, std::string_view password) const;
  Reply Register(const Context& ctx, std::string_view login, std::string_view password, std::string_view name) const;
  Reply DesktopLoginStart(const Context& ctx) const;
  Reply DesktopLoginPoll(const Context& ctx, std::string_view loginId) const;
  Reply TelegramLoginStart(const Context& ctx) const;
  Reply TelegramLoginPoll(const Context& ctx, std::string_view loginId) const;
  Reply Session(const Context& ctx, std::string_view token) const;
  Reply Logout(const Context& ctx, std::string_view token) const;
  Reply Trial(const Context& ctx, std::string_view token) const;
  Reply Promo(const Context& ctx, std::string_view token, std::string_view code) const;
  Reply Catalog(const Context& ctx, std::string_view token) const;
  Reply Pay(const Context& ctx, std::string_view token, std::string_view tariffId, std::string_view method) const;
  Reply Devices(const Context& ctx, std::string_view token) const;
  Reply ResetDevices(const Context& ctx, std::string_view token) const;
  Reply Inbox(const Context& ctx, std::string_view token, long long after) const;
  Reply Xray(const Context& ctx, std::string_view token, std::string_view serverId) const;
  Reply Version(const Context& ctx) const;
  // The diagnostic archive upload: its own time limit, always from the first origin, and
  // "Authorization" even with an empty token (reports may come from signed-out users).
  Status Report(const Context& ctx, std::string_view token, std::string_view archive, std::string_view note) const;

  const APISettings& settings() const { return settings_; }
  const std::vector<std::string>& origins() const { return settings_.origins; }
  std::size_t active() const { return active_.load(); }
  const std::string& hwid() const { return device_.hwid; }
  const std::string& device() const { return device_.name; }

 private:
  Reply post(const Context& ctx, std::string_view path, std::string_view token, std::optional<Table> body) const;
  Reply get(const Context& ctx, std::string_view path, std::string_view token) const;

  APISettings settings_;
  DeviceIdentity device_;
  std::unique_ptr<Transport> transport_;
  mutable std::atomic<std::size_t> active_{0};
};

// The table of an answer, empty when there was none.
inline Table tableOf(const Reply& reply) { return reply.table.value_or(Table::object()); }

// "MirtalVPN-Windows/" and the version name: this client's name on every request.
std::string userAgent();

// The headers that name this client on every request to the service and its probes.
HeaderList identityHeaders();

// An answer body as a table: anything but a JSON object (empty, cut short, not JSON, too
// deeply nested to handle safely) gives an empty table.
Table decodeTable(std::string_view body);

}  // namespace mirtal
