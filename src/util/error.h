#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace mirtal {

// An error travels as text: one error code, optionally followed by ": " and a detail.
// Errors made from a service answer (or by code that wants the same treatment) are API
// errors: their code is exact and they carry the HTTP status (0 when there was no answer).
class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  static Error api(std::string code, int status = 0) {
    Error e(std::move(code));
    e.api_ = true;
    e.status_ = status;
    return e;
  }

  const std::string& text() const { return text_; }
  bool isApi() const { return api_; }
  int status() const { return status_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string text_;
  bool api_ = false;
  int status_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// The code of an error as the page shows it: an API error's code, otherwise the text
// with surrounding white space removed.
std::string errorCode(const Error& error);

template <class T>
std::string errorCode(const Result<T>& result) {
  return result ? std::string() : errorCode(result.error());
}

}  // namespace mirtal
