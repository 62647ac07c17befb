#include "service/svcproto.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "platform/pipe.h"
#include "util/json_text.h"
#include "util/jsonread.h"
#include "util/text.h"
#include "util/version.h"

namespace mirtal {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;


// Readers follow the writer's rule: a missing key or null is the empty value; any other
// type is a malformed message.
bool readString(const json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool readBool(const json& object, const char* key, bool& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

bool readInt(const json& object, const char* key, int& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (it->is_number_unsigned()) {
    auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return false;
    out = static_cast<int>(value);
    return true;
  }
  if (!it->is_number_integer()) return false;
  auto value = it->get<std::int64_t>();
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) return false;
  out = static_cast<int>(value);
  return true;
}

bool readStrings(const json& object, const char* key, std::vector<std::string>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  std::vector<std::string> values;
  values.reserve(it->size());
  for (const auto& item : *it) {
    if (item.is_null()) {
      values.emplace_back();
    } else if (item.is_string()) {
      values.push_back(item.get<std::string>());
    } else {
      return false;
    }
  }
  out = std::move(values);
  return true;
}

std::optional<json> readObject(std::string_view line) {
  auto value = readJson(line, kMaxRequestDepth);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

void putString(ordered_json& object, const char* key, const std::string& value) {
  if (!value.empty()) object[key] = value;
}

void putStrings(ordered_json& object, const char* key, const std::vector<std::string>& values) {
  if (!values.empty()) object[key] = values;
}

}  // namespace

Result<std::string> encodeRequest(const svcRequest& request) {
  ordered_json object;
  object["cmd"] = request.Cmd;
  if (!request.Config.empty()) {
    // Parsed again so that the line stays one line whatever layout the text had; the request
    // object around it is one more level.
    auto config = readJson(request.Config, kMaxRequestDepth - 1);
    if (!config) return fail("bad_config");
    object["config"] = std::move(*config);
  }
  if (request.SocksPort != 0) object["socks_port"] = request.SocksPort;
  putStrings(object, "names", request.Names);
  putString(object, "path", request.Path);
  return compactJson(object);
}

PipeLine readLine(PipeConnection& connection, std::size_t limit) {
  PipeLine line;
  char buffer[4096];
  std::size_t read = 0;
  while (read < limit) {
    auto n = connection.readSome(buffer, std::min(sizeof buffer, limit - read));
    if (!n || *n == 0) break;
    line.any = true;
    read += *n;
    std::string_view chunk(buffer, *n);
    if (auto end = chunk.find('\n'); end != std::string_view::npos) {
      line.text.append(chunk.substr(0, end));
      line.ended = true;
      break;
    }
    line.text.append(chunk);
  }
  return line;
}

svcRequest svcCommand(std::string cmd) {
  svcRequest request;
  request.Cmd = std::move(cmd);
  return request;
}

std::optional<svcRequest> decodeRequest(std::string line) {
  auto object = readObject(line);
  std::string().swap(line);
  if (!object) return std::nullopt;
  svcRequest request;
  if (auto it = object->find("config"); it != object->end()) request.Config = compactJson(*it);
  if (!readString(*object, "cmd", request.Cmd) || !readInt(*object, "socks_port", request.SocksPort) ||
      !readStrings(*object, "names", request.Names) || !readString(*object, "path", request.Path))
    return std::nullopt;
  return request;
}

std::string encodeResponse(const svcResponse& response) { return compactJson(toJson(response)); }

ordered_json toJson(const svcResponse& response) {
  ordered_json object;
  object["ok"] = response.OK;
  putString(object, "error", response.Error);
  putString(object, "version", response.Version);
  if (response.Code != 0) object["code"] = response.Code;
  putString(object, "exe", response.Exe);
  if (response.Running) object["running"] = true;
  putString(object, "log", response.Log);
  putStrings(object, "killed", response.Killed);
  putStrings(object, "failed", response.Failed);
  return object;
}

std::optional<svcResponse> decodeResponse(std::string_view line) {
  auto object = readObject(line);
  if (!object) return std::nullopt;
  svcResponse response;
  if (!readBool(*object, "ok", response.OK) || !readString(*object, "error", response.Error) ||
      !readString(*object, "version", response.Version) || !readInt(*object, "code", response.Code) ||
      !readString(*object, "exe", response.Exe) || !readBool(*object, "running", response.Running) ||
      !readString(*object, "log", response.Log) || !readStrings(*object, "killed", response.Killed) ||
      !readStrings(*object, "failed", response.Failed))
    return std::nullopt;
  return response;
}

Result<svcResponse> svcCall(std::chrono::milliseconds limit, const svcRequest& request,
                            const SvcCallOptions& options) {
  auto line = encodeRequest(request);
  if (!line) return fail(line.error());
  line->push_back('\n');

  auto connection =
      pipeConnect(options.pipe.empty() ? controlPipeName() : options.pipe, options.connectLimit);
  if (!connection) return fail("service_missing");
  connection->setDeadline(PipeConnection::Clock::now() + limit);
  if (!connection->writeAll(*line)) return fail("service_missing");

  // A service that ends the stream without the line feed has still said what it says.
  PipeLine answer = readLine(*connection, std::numeric_limits<std::size_t>::max());
  if (!answer.any) return fail("service_timeout");
  auto response = decodeResponse(answer.text);
  if (!response) return fail("service_bad_reply");
  if (response->OK) return *response;
  if (response->Error.empty()) response->Error = "service_failed";
  return fail(response->Error);
}

bool serviceMatches(const std::string& expectedExe, const SvcCallOptions& options) {
  auto hello = svcCall(svcLimit::hello, svcCommand("hello"), options);
  if (!hello || hello->Code != versionCode()) return false;
  return toLowerAscii(hello->Exe) == toLowerAscii(expectedExe);
}

}  // namespace mirtal
