#pragma once

#include <filesystem>

namespace mirtal::testing {

// A certificate authority made for one test and a server certificate it signed for
// "localhost" and 127.0.0.1, written as PEM files into the folder. Nothing trusts the
// authority unless it is handed over as an extra root. Authorities that must be told apart
// by their subject need names of their own.
struct TestCertificates {
  std::filesystem::path caFile;
  std::filesystem::path certFile;
  std::filesystem::path keyFile;
};

TestCertificates makeTestCertificates(const std::filesystem::path& folder, const char* caName = "Mirtal Test CA");

}  // namespace mirtal::testing
