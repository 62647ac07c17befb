#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/shell.h"

namespace mirtal {

namespace binding_detail {

template <class T>
using Plain = std::remove_cvref_t<T>;

template <class T>
Result<Plain<T>> argumentAt(const nlohmann::json& args, std::size_t i) {
  using V = Plain<T>;
  const auto& v = args[i];
  if constexpr (std::is_same_v<V, std::string>) {
    if (!v.is_string()) return fail("argument " + std::to_string(i + 1) + " must be a string");
    return v.get<std::string>();
  } else if constexpr (std::is_same_v<V, bool>) {
    if (!v.is_boolean()) return fail("argument " + std::to_string(i + 1) + " must be a boolean");
    return v.get<bool>();
  } else {
    static_assert(std::is_integral_v<V>, "bound methods take strings, booleans and integers");
    if (!v.is_number_integer()) return fail("argument " + std::to_string(i + 1) + " must be an integer");
    return v.get<V>();
  }
}

template <class Obj, class R, class... A, std::size_t... I>
Result<JsonText> invoke(Obj* obj, R (Obj::*method)(A...), const nlohmann::json& args,
                              std::index_sequence<I...>) {
  if (!args.is_array() || args.size() != sizeof...(A))
    return fail("expected " + std::to_string(sizeof...(A)) + " argument(s)");
  std::tuple<Result<Plain<A>>...> parsed{argumentAt<A>(args, I)...};
  std::optional<Error> bad;
  (void)((std::get<I>(parsed) || (bad = std::get<I>(parsed).error(), false)) && ...);
  if (bad) return fail(*bad);
  if constexpr (std::is_void_v<R>) {
    (obj->*method)(std::move(*std::get<I>(parsed))...);
    return JsonText{"null"};
  } else if constexpr (std::is_same_v<R, JsonText>) {
    return (obj->*method)(std::move(*std::get<I>(parsed))...);
  } else {
    return toJsonText(nlohmann::json((obj->*method)(std::move(*std::get<I>(parsed))...)));
  }
}

}  // namespace binding_detail

// A page-callable method from a member function taking strings, booleans or integers and
// returning nothing, an error code, a JSON table, anything that converts to JSON, or JSON text.
template <class Obj, class R, class... A>
BoundMethod bindMethod(std::string name, Obj* obj, R (Obj::*method)(A...)) {
  return {std::move(name), [obj, method](const nlohmann::json& args) {
            return binding_detail::invoke(obj, method, args, std::index_sequence_for<A...>{});
          }};
}

}  // namespace mirtal
