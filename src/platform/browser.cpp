#include "platform/browser.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "util/text.h"
#include "util/web_address.h"

namespace mirtal {

namespace {

// Decodes one UTF-8 sequence at s[i], advancing i; nullopt for malformed input.
std::optional<char32_t> nextCodePoint(const std::string& s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t extra = 0;
  char32_t cp = b;
  if (b >= 0x80) {
    if ((b & 0xE0) == 0xC0) extra = 1, cp = b & 0x1F;
    else if ((b & 0xF0) == 0xE0) extra = 2, cp = b & 0x0F;
    else if ((b & 0xF8) == 0xF0) extra = 3, cp = b & 0x07;
    else return std::nullopt;
  }
  if (s.size() - i <= extra) return std::nullopt;
  for (std::size_t k = 1; k <= extra; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (c & 0x3F);
  }
  static constexpr char32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kMinimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i += extra + 1;
  return cp;
}

bool isControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Characters that a command interpreter gives meaning to and that a valid address never
// carries unencoded. The sub-delimiters an address may hold ("&", ";", "$", "'", "(", ")")
// stay allowed, or query strings and payment links would be refused.
bool isShellMetacharacter(char32_t c) {
  switch (c) {
    case '`': case '|': case '<': case '>': case '"': case '^': case '\\': case '{': case '}': case ' ':
      return true;
    default:
      return false;
  }
}

bool isInvisibleSpace(char32_t c) {
  return c == 0x00A0 || c == 0x1680 || c == 0x180E || (c >= 0x2000 && c <= 0x200F) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x2060 || c == 0x3000 || c == 0xFEFF;
}

bool validPercentEscapes(const std::string& address) {
  for (std::size_t i = address.find('%'); i != std::string::npos; i = address.find('%', i + 1)) {
    if (i + 2 >= address.size() || !std::isxdigit(static_cast<unsigned char>(address[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(address[i + 2])))
      return false;
  }
  return true;
}

}  // namespace

// A scheme is letters first, then letters, digits, "+", "-" or "."; ended by a colon before
// any "/", "?" or "#".
Result<std::string> addressScheme(const std::string& address) {
  auto colon = address.find(':');
  auto firstDelimiter = address.find_first_of("/?#");
  if (colon == std::string::npos || (firstDelimiter != std::string::npos && firstDelimiter < colon))
    return fail("bad_url: no scheme");
  if (colon == 0) return fail("bad_url: does not parse");
  std::string scheme = toLowerAscii(std::string_view(address).substr(0, colon));
  auto isSchemeChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; };
  if (!std::isalpha(static_cast<unsigned char>(scheme[0])) || !std::all_of(scheme.begin(), scheme.end(), isSchemeChar))
    return fail("bad_url: does not parse");
  return scheme;
}

Status checkAddressForm(const std::string& address) {
  for (std::size_t i = 0; i < address.size();) {
    auto cp = nextCodePoint(address, i);
    if (!cp) return fail("bad_url: not UTF-8");
    if (*cp == 0) return fail("bad_url: null byte");
    if (isControl(*cp)) return fail("bad_url: control character");
    if (isShellMetacharacter(*cp)) return fail("bad_url: shell metacharacter");
    if (isInvisibleSpace(*cp)) return fail("bad_url: invisible space");
  }
  auto scheme = addressScheme(address);
  if (!scheme) return fail(scheme.error());
  if (!validPercentEscapes(address)) return fail("bad_url: does not parse");
  if (*scheme == "http" || *scheme == "https") {
    if (auto web = parseWebAddress(address); !web) return fail(web.error());
  }
  return {};
}

Status checkOpenableAddress(const std::string& address, const OpenableAddresses& allowed) {
  if (auto form = checkAddressForm(address); !form) return form;
  std::string scheme = *addressScheme(address);
  if (scheme == "https") return {};
  if (scheme == "http") {
    // The address parsed in the form check; a site origin that does not parse allows nothing.
    auto site = parseWebAddress(allowed.httpOrigin);
    if (site && parseWebAddress(address)->origin() == site->origin()) return {};
    return fail("bad_url: http only on the site");
  }
  if (std::find(allowed.schemes.begin(), allowed.schemes.end(), scheme) != allowed.schemes.end()) return {};
  return fail("bad_url: scheme " + scheme);
}

}  // namespace mirtal
