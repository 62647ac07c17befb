#include "platform/trusted_roots_windows.h"

// The SSL policy's check flags are declared with the Internet functions.
#include <wininet.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>

#include "platform/wide_windows.h"
#include "util/files.h"
#include "util/free_with.h"
#include "util/ip_address.h"
#include "util/utf8.h"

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
    if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                              nullptr, &size, nullptr, nullptr))
      continue;
    std::string der(size, '\0');
    if (CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                             reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr) &&
        CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                         size, CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
      ++added;
  }
  return added;
}

// Whether the chain's root is one of the extra roots.
bool endsInExtraRoot(const CERT_CHAIN_CONTEXT& chain, HCERTSTORE extra) {
  if (!extra || chain.cChain == 0) return false;
  const CERT_SIMPLE_CHAIN& simple = *chain.rgpChain[0];
  if (simple.cElement == 0) return false;
  const CERT_CONTEXT* root = simple.rgpElement[simple.cElement - 1]->pCertContext;
  const CERT_CONTEXT* found =
      CertFindCertificateInStore(extra, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, root, nullptr);
  CertFreeCertificateContext(found);
  return found != nullptr;
}

// The chain's own verdict on its anchor. The SSL policy is meant to judge this too, but Wine's
// passes a chain that ends short of any root, so it is not left to the policy.
Status checkAnchor(const CERT_CHAIN_CONTEXT& chain, HCERTSTORE extra) {
  const DWORD status = chain.TrustStatus.dwErrorStatus;
  if (status & CERT_TRUST_IS_PARTIAL_CHAIN) return fail("network_error: certificate: unknown issuer");
  if ((status & CERT_TRUST_IS_UNTRUSTED_ROOT) && !endsInExtraRoot(chain, extra))
    return fail("network_error: certificate: untrusted root");
  return {};
}

// An address is matched with the certificate's IP addresses here, and the SSL policy gets no
// name for it: not every version of the policy matches addresses (Wine's compares DNS names).
bool namesAddress(const CERT_CONTEXT& certificate, const IpAddress& address) {
  const CERT_EXTENSION* names = CertFindExtension(szOID_SUBJECT_ALT_NAME2, certificate.pCertInfo->cExtension,
                                                  certificate.pCertInfo->rgExtension);
  if (!names) return false;
  CERT_ALT_NAME_INFO* decoded = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, names->Value.pbData, names->Value.cbData,
                           CRYPT_DECODE_ALLOC_FLAG, nullptr, &decoded, &size))
    return false;
  std::unique_ptr<CERT_ALT_NAME_INFO, FreeWith<LocalFree>> owned(decoded);
  for (DWORD i = 0; i < decoded->cAltEntry; ++i) {
    const CERT_ALT_NAME_ENTRY& entry = decoded->rgAltEntry[i];
    if (entry.dwAltNameChoice != CERT_ALT_NAME_IP_ADDRESS) continue;
    const CRYPT_DATA_BLOB& bytes = entry.IPAddress;
    const auto& held = address.bytes();
    // IpAddress keeps an IPv4 address in its mapped IPv6 form, whose last four bytes it is.
    constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    const bool v4 = std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix), held.begin());
    if ((bytes.cbData == 16 && std::equal(held.begin(), held.end(), bytes.pbData)) ||
        (bytes.cbData == 4 && v4 && std::equal(held.end() - 4, held.end(), bytes.pbData)))
      return true;
  }
  return false;
}

// The SSL policy's verdict: dates, usage and the name (none for an address, checked apart).
DWORD policyError(const CERT_CHAIN_CONTEXT& chain, const std::wstring& serverName, bool extraRoot) {
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.fdwChecks = (extraRoot ? SECURITY_FLAG_IGNORE_UNKNOWN_CA : 0) |
                  (serverName.empty() ? SECURITY_FLAG_IGNORE_CERT_CN_INVALID : 0);
  ssl.pwszServerName = serverName.empty() ? nullptr : const_cast<wchar_t*>(serverName.c_str());
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  // A root from the extra file is not one the system trusts but one this program does.
  policy.dwFlags = extraRoot ? CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG : 0;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, &chain, &policy, &status))
    return GetLastError();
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
      return windowsErrorText(error);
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
  if (!store) return fail("ca_file: cannot create a certificate store: " + windowsErrorText(GetLastError()));
  if (!pem || addPemCertificates(store.get(), *pem) == 0)
    return fail("ca_file: no certificate could be read from " + utf8FromPath(file));
  SharedCertStore shared(store.release(), closeStore);
  stores.emplace(key, shared);
  return shared;
}

Status verifyServerCertificate(const CERT_CONTEXT& certificate, const std::string& serverName,
                               HCERTSTORE extra) {
  // The chain may take its intermediates from what the server sent and its root from the
  // extra file, besides the system's own stores.
  OwnedStore candidates(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
  if (!candidates) return fail("network_error: certificate: " + windowsErrorText(GetLastError()));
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
    return fail("network_error: certificate: " + windowsErrorText(GetLastError()));
  OwnedChain chain(built);

  if (auto anchored = checkAnchor(*chain, extra); !anchored) return anchored;
  const auto address = IpAddress::parse(serverName);
  if (address && !namesAddress(certificate, *address))
    return fail("network_error: certificate: name mismatch");
  std::wstring policyName;
  if (!address) {
    auto wide = wideFromUtf8(serverName);
    if (!wide) return fail("network_error: certificate: server name: " + wide.error().text());
    policyName = std::move(*wide);
  }
  const DWORD error = policyError(*chain, policyName, endsInExtraRoot(*chain, extra));
  if (error != 0) return fail("network_error: certificate: " + certificateProblem(error));
  return {};
}

}  // namespace mirtal
