#include "platform/trusted_roots_windows.h"

// The SSL policy's check flags are declared with the Internet functions.
#include <wininet.h>

#include <map>
#include <mutex>
#include <string_view>
#include <utility>

#include "platform/winsock_windows.h"
#include "util/files.h"
#include "util/free_with.h"

namespace mirtal {

namespace {

BOOL closeStore(HCERTSTORE store) { return CertCloseStore(store, 0); }
using OwnedStore = std::unique_ptr<void, FreeWith<closeStore>>;
using OwnedChain = std::unique_ptr<const CERT_CHAIN_CONTEXT, FreeWith<CertFreeCertificateChain>>;

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

// Adds every PEM certificate of the text to the store; how many were added.
int addPemCertificates(HCERTSTORE store, std::string_view pem) {
  int added = 0;
  for (auto begin = pem.find(kBegin); begin != std::string_view::npos; begin = pem.find(kBegin, begin + 1)) {
    const auto end = pem.find(kEnd, begin);
    if (end == std::string_view::npos) break;
    const std::string_view block = pem.substr(begin, end + kEnd.size() - begin);
    DWORD size = 0;
    if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                              &size, nullptr, nullptr))
      continue;
    std::string der(size, '\0');
    if (CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                             reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr) &&
        CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), size,
                                         CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
      ++added;
  }
  return added;
}

// The chain ends in a self-signed root that the extra store holds.
bool endsInExtraRoot(const CERT_CHAIN_CONTEXT& chain, HCERTSTORE extra) {
  if (chain.cChain == 0 || (chain.TrustStatus.dwErrorStatus & CERT_TRUST_IS_PARTIAL_CHAIN)) return false;
  const CERT_SIMPLE_CHAIN& simple = *chain.rgpChain[0];
  if (simple.cElement == 0) return false;
  const CERT_CONTEXT* root = simple.rgpElement[simple.cElement - 1]->pCertContext;
  const CERT_CONTEXT* found = CertFindCertificateInStore(extra, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, root, nullptr);
  CertFreeCertificateContext(found);
  return found != nullptr;
}

DWORD policyError(const CERT_CHAIN_CONTEXT& chain, const std::wstring& serverName, bool unknownRootAllowed) {
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.fdwChecks = unknownRootAllowed ? SECURITY_FLAG_IGNORE_UNKNOWN_CA : 0;
  ssl.pwszServerName = const_cast<wchar_t*>(serverName.c_str());
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.dwFlags = unknownRootAllowed ? CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG : 0;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, &chain, &policy, &status)) return GetLastError();
  return status.dwError;
}

std::string certificateProblem(DWORD error) {
  switch (error) {
    case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT):
      return "untrusted root";
    case static_cast<DWORD>(CERT_E_CHAINING):
      return "unknown issuer";
    case static_cast<DWORD>(CERT_E_EXPIRED):
      return "expired or not yet valid";
    case static_cast<DWORD>(CERT_E_CN_NO_MATCH):
      return "name mismatch";
    case static_cast<DWORD>(CERT_E_WRONG_USAGE):
      return "not for servers";
    case static_cast<DWORD>(CRYPT_E_REVOKED):
      return "revoked";
    default:
      return systemMessage(error);
  }
}

}  // namespace

Result<SharedCertStore> extraRoots(const std::filesystem::path& file) {
  if (file.empty()) return SharedCertStore();
  static std::mutex mu;
  static std::map<std::pair<std::filesystem::path, std::filesystem::file_time_type>, SharedCertStore> stores;
  std::error_code ec;
  // A file rewritten since (a fake service started again) is read again.
  auto key = std::pair(file, last_write_time(file, ec));
  std::lock_guard lock(mu);
  if (auto it = stores.find(key); it != stores.end()) return it->second;

  auto pem = readFile(file);
  OwnedStore store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
  if (!store) return fail("ca_file: cannot create a certificate store: " + systemMessage(GetLastError()));
  if (!pem || addPemCertificates(store.get(), *pem) == 0)
    return fail("ca_file: no certificate could be read from " + file.string());
  SharedCertStore shared(store.release(), closeStore);
  stores.emplace(key, shared);
  return shared;
}

Status verifyServerCertificate(const CERT_CONTEXT& certificate, const std::string& serverName, HCERTSTORE extra) {
  // The chain may take its intermediates from what the server sent and its root from the
  // extra file, besides the system's own stores.
  OwnedStore candidates(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
  if (!candidates) return fail("network_error: certificate: " + systemMessage(GetLastError()));
  CertAddStoreToCollection(candidates.get(), certificate.hCertStore, 0, 0);
  if (extra) CertAddStoreToCollection(candidates.get(), extra, 0, 0);

  char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
  char* usages[] = {serverAuth};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  const CERT_CHAIN_CONTEXT* built = nullptr;
  if (!CertGetCertificateChain(nullptr, &certificate, nullptr, candidates.get(), &para, 0, nullptr, &built))
    return fail("network_error: certificate: " + systemMessage(GetLastError()));
  OwnedChain chain(built);

  const std::wstring name = toWide(serverName);
  DWORD error = policyError(*chain, name, false);
  // A root from the extra file is not one the system trusts; it is one this program trusts,
  // so the chain is judged again with only that allowed, its dates and name still checked.
  if (error == static_cast<DWORD>(CERT_E_UNTRUSTEDROOT) && extra && endsInExtraRoot(*chain, extra))
    error = policyError(*chain, name, true);
  if (error != 0) return fail("network_error: certificate: " + certificateProblem(error));
  return {};
}

}  // namespace mirtal
