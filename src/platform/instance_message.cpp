#include "platform/instance_message.h"

#include <nlohmann/json.hpp>

#include "util/json_text.h"
#include "util/jsonread.h"

namespace mirtal {

namespace {

std::string utf8Text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return {text.begin(), text.end()};
}

std::filesystem::path pathOfUtf8(const std::string& text) { return std::u8string(text.begin(), text.end()); }

}  // namespace

std::string encodeLaunch(const Launch& launch) {
  const nlohmann::json message = {{"args", launch.args}, {"cwd", utf8Text(launch.workingDir)}};
  return compactJson(message) + "\n";
}

std::optional<Launch> decodeLaunch(const std::string& line) {
  const auto parsed = readJson(line);
  if (!parsed) return std::nullopt;
  const nlohmann::json& message = *parsed;
  if (!message.is_object() || !message.contains("args") || !message["args"].is_array() ||
      !message.contains("cwd") || !message["cwd"].is_string())
    return std::nullopt;
  Launch launch;
  for (const auto& a : message["args"]) {
    if (!a.is_string()) return std::nullopt;
    launch.args.push_back(a.get<std::string>());
  }
  launch.workingDir = pathOfUtf8(message["cwd"].get<std::string>());
  return launch;
}

std::string encodeAnswer(const std::string& told) {
  if (told.empty()) return "ok\n";
  return "ok\n" + told.substr(0, told.find('\n')) + "\n";
}

std::optional<std::string> decodeAnswer(const std::string& text) {
  constexpr std::string_view taken = "ok\n";
  if (!text.starts_with(taken)) return std::nullopt;
  const std::string told = text.substr(taken.size());
  return told.substr(0, told.find('\n'));
}

}  // namespace mirtal
