#include "devservice/tls_origins.h"

#include "devservice/test_ca_linux.h"

namespace mirtal::devservice {

struct TlsOrigins::State {
  TestCA ca;
};

TlsOrigins::TlsOrigins(std::unique_ptr<State> state) : state_(std::move(state)) {}
TlsOrigins::~TlsOrigins() = default;

Result<std::unique_ptr<TlsOrigins>> TlsOrigins::create(const std::vector<std::string>& hosts) {
  auto ca = TestCA::create(hosts);
  if (!ca) return fail(ca.error());
  return std::unique_ptr<TlsOrigins>(new TlsOrigins(std::make_unique<State>(std::move(*ca))));
}

Status TlsOrigins::writeCA(const std::filesystem::path& file) const { return state_->ca.writeCA(file); }

std::unique_ptr<httplib::Server> TlsOrigins::newServer() const {
  return std::make_unique<httplib::SSLServer>(state_->ca.serverCertificate(), state_->ca.serverKey());
}

// Each server is its origin.
int TlsOrigins::serverPort(int originPort) const { return originPort; }
Result<int> TlsOrigins::expose(std::size_t, int, int serverPort) { return serverPort; }
Status TlsOrigins::withdraw(std::size_t) { return {}; }

}  // namespace mirtal::devservice
