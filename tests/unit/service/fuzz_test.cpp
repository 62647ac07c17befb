// Mutated and random input for the two parsers that read what an unprivileged client sends.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "fakes/core_view.h"
#include "service/sanitize.h"
#include "service/svcproto.h"

namespace mirtal {
namespace {

using nlohmann::json;
using testing::coreViolations;

const std::vector<std::string> kSeeds = {
    R"({"cmd":"start","config":{"log":{"loglevel":"debug","access":"/tmp/a"},"inbounds":[{"protocol":"socks","listen":"0.0.0.0","port":1080},{"protocol":"tun","listen":"x"}],"outbounds":[{"protocol":"vless"}],"api":{}},"socks_port":1080})",
    R"({"cmd":"unload","names":["zapret","Happ"]})",
    R"({"cmd":"update","path":"C:\\Users\\a\\update.exe"})",
    R"({"inbounds":[{"protocol":"http","listen":"::1"},{"protocol":"dokodemo-door","listen":"127.0.0.5"},null,7]})",
};
const std::string kAlphabet =
    "{}[]\":,\\/@ 0123456789.eE-+truefalsnul\n\t\x01\xff\xc3\xa9"
    "abcxyz";

std::string mutate(std::string text, std::mt19937& rng) {
  std::uniform_int_distribution<int> edits(1, 8);
  for (int n = edits(rng); n > 0 && !text.empty(); --n) {
    std::size_t at = std::uniform_int_distribution<std::size_t>(0, text.size() - 1)(rng);
    char c = kAlphabet[std::uniform_int_distribution<std::size_t>(0, kAlphabet.size() - 1)(rng)];
    switch (rng() % 4) {
      case 0:
        text[at] = c;
        break;
      case 1:
        text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c);
        break;
      case 2:
        text.erase(at, 1);
        break;
      default:
        text.insert(at, text.substr(at, std::min<std::size_t>(16, text.size() - at)));
        break;
    }
  }
  return text;
}

TEST(Fuzz, ParserAndSanitizerAlwaysGiveTheirAnswer) {
  std::mt19937 rng(20261215);
  int objects = 0, refused = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string input = mutate(kSeeds[static_cast<std::size_t>(round) % kSeeds.size()], rng);
    SCOPED_TRACE(input);
    bool isObject = json::accept(input) && json::parse(input).is_object();

    if (!isObject) {
      EXPECT_FALSE(decodeRequest(input));
    }

    auto cleaned = sanitizeServiceConfig(input);
    if (!isObject) {
      EXPECT_FALSE(cleaned);
    }
    if (cleaned) {
      ++objects;
      EXPECT_EQ(coreViolations(*cleaned), std::vector<std::string>{});
    } else {
      ++refused;
      EXPECT_TRUE(cleaned.error().text().starts_with("bad_config: ")) << cleaned.error().text();
    }
  }
  // The mutations must have reached both sides of the parsers.
  EXPECT_GT(objects, 100);
  EXPECT_GT(refused, 100);
}

}  // namespace
}  // namespace mirtal
