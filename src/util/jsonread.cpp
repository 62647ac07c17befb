#include "util/jsonread.h"

namespace mirtal {

namespace {

using nlohmann::json;

// Checks the text without building anything: well-formed, and no deeper than the limit.
// The library's parser callback would do the same while building, but it searches the whole
// parent container at the end of every object, so a long array of objects costs the square
// of its length.
class DepthCheck final : public nlohmann::json_sax<json> {
 public:
  explicit DepthCheck(int maxDepth) : maxDepth_(maxDepth) {}

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool open() { return ++depth_ <= maxDepth_; }
  bool close() {
    --depth_;
    return true;
  }

  int maxDepth_;
  int depth_ = 0;
};

}  // namespace

std::optional<json> readJson(std::string_view text, int maxDepth) {
  DepthCheck check(maxDepth);
  if (!json::sax_parse(text, &check)) return std::nullopt;
  // Known good now, so this builds it without a callback and without throwing.
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace mirtal
