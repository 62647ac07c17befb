#include "service/core_json.h"

#include <set>
#include <vector>

namespace mirtal {

namespace {

using nlohmann::json;

constexpr std::string_view kLongS = "\xC5\xBF";       // U+017F
constexpr std::string_view kKelvin = "\xE2\x84\xAA";  // U+212A

// Builds the value as nlohmann's own DOM builder does, refusing what the core would read
// differently from us before anything deeper is built.
class CoreConfigReader {
 public:
  explicit CoreConfigReader(json& result) : dom_(result, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool value) { return dom_.boolean(value); }
  bool number_integer(json::number_integer_t value) { return dom_.number_integer(value); }
  bool number_unsigned(json::number_unsigned_t value) { return dom_.number_unsigned(value); }
  bool number_float(json::number_float_t value, const std::string& text) {
    return dom_.number_float(value, text);
  }
  bool string(std::string& value) { return dom_.string(value); }
  bool binary(json::binary_t& value) { return dom_.binary(value); }

  bool start_object(std::size_t size) {
    if (!enter()) return false;
    keys_.emplace_back();
    return dom_.start_object(size);
  }
  bool key(std::string& name) {
    if (!keys_.back().insert(foldCoreKey(name)).second)
      return refuse("two spellings of the key \"" + name + "\"");
    return dom_.key(name);
  }
  bool end_object() {
    keys_.pop_back();
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t size) { return enter() && dom_.start_array(size); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t position, const std::string& token, const json::exception& error) {
    refuse(error.what());
    return dom_.parse_error(position, token, error);
  }

  const std::string& refusal() const { return refusal_; }

 private:
  bool enter() {
    if (++depth_ > kMaxCoreConfigDepth) return refuse("nested too deeply");
    return true;
  }
  bool refuse(std::string reason) {
    if (refusal_.empty()) refusal_ = std::move(reason);
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  std::vector<std::set<std::string>> keys_;
  int depth_ = 0;
  std::string refusal_;
};

}  // namespace

std::string foldCoreKey(std::string_view key) {
  std::string folded;
  folded.reserve(key.size());
  for (std::size_t at = 0; at < key.size();) {
    std::string_view rest = key.substr(at);
    if (rest.starts_with(kLongS)) {
      folded += 's';
      at += kLongS.size();
    } else if (rest.starts_with(kKelvin)) {
      folded += 'k';
      at += kKelvin.size();
    } else {
      char c = key[at++];
      folded += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return folded;
}

Result<json> readCoreConfig(std::string_view text) {
  json result;
  CoreConfigReader reader(result);
  if (!json::sax_parse(text, &reader) || result.is_discarded()) {
    std::string reason = reader.refusal().empty() ? "not JSON" : reader.refusal();
    return fail("bad_config: " + reason);
  }
  return result;
}

}  // namespace mirtal
