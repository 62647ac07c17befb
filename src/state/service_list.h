#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace mirtal {

// A list of the service's objects that the page shows as they came (servers, notices). It is
// replaced whole, never changed in place, and is written out as JSON once, when it is made:
// every snapshot afterwards splices that text in. Copies share the list and its text.
class ServiceList {
 public:
  ServiceList() = default;
  // Implicit, so that a change reads as what it is: state.Servers = entries.
  ServiceList(std::vector<nlohmann::json> items);

  const std::vector<nlohmann::json>& items() const;
  std::vector<nlohmann::json>::const_iterator begin() const { return items().begin(); }
  std::vector<nlohmann::json>::const_iterator end() const { return items().end(); }
  bool empty() const { return items().empty(); }
  std::size_t size() const { return items().size(); }
  // The list as compact JSON: null when it is empty, as the page expects.
  const std::string& text() const;

  friend bool operator==(const ServiceList& a, const ServiceList& b) { return a.items() == b.items(); }

 private:
  struct Written {
    std::vector<nlohmann::json> items;
    std::string text;
  };
  const Written& written() const;

  std::shared_ptr<const Written> written_;  // null: empty
};

}  // namespace mirtal
