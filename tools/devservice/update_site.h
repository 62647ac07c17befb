#pragma once

#include <httplib.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "util/error.h"

namespace mirtal::devservice {

// A newer build of the client that the site offers.
struct PublishedBuild {
  std::filesystem::path file;
  int versionCode = 0;
  std::string versionName;
};

// The site's side of updates: the manifest at "/win/latest.json" and the executable it names
// at "/win/MirtalVPN-<code>.exe", on whichever origin is asked. Only an HTTPS origin's
// manifest names an address that the client takes.
class UpdateSite {
 public:
  // Reads the build's size and checksum now; the file is served as it is when asked.
  static Result<UpdateSite> publish(PublishedBuild build);

  // Answers a request for one of the two paths; false for any other request.
  bool serve(const std::string& origin, const httplib::Request& request, httplib::Response& response) const;

 private:
  UpdateSite(PublishedBuild build, std::string sha256, std::uintmax_t size);
  std::string fileAddress() const;

  PublishedBuild build_;
  std::string sha256_;
  std::uintmax_t size_;
};

}  // namespace mirtal::devservice
