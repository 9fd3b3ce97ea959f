// Tests only: whether two decoded records are the same, for the tests and the fuzz target of the wire
// decoder. Numbers are compared down to their JSON type and the sign of a zero.
#pragma once

#include <cstring>

#include <nlohmann/json.hpp>

#include "scanner/cmd/quillon/wire.h"

namespace quillon::cmd::wiretest {

// Same type of JSON value and same value, down to the sign of a zero: json's own == calls 0 and -0.0 equal,
// and an unsigned 5 equal to a signed one.
inline bool sameJSON(const nlohmann::json& a, const nlohmann::json& b) {
  using json = nlohmann::json;
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::value_t::array:
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (!sameJSON(a[i], b[i])) return false;
      }
      return true;
    case json::value_t::object: {
      if (a.size() != b.size()) return false;
      for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
        if (ia.key() != ib.key() || !sameJSON(ia.value(), ib.value())) return false;
      }
      return true;
    }
    case json::value_t::number_float: {
      const double x = a.get<double>(), y = b.get<double>();
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    default: return a == b;
  }
}

template <typename T>
bool same(const T& a, const T& b) {
  return a == b;
}
template <>
inline bool same(const StatOutput& a, const StatOutput& b) {
  return a.Rc == b.Rc && a.Message == b.Message && sameJSON(nlohmann::json(a.Result), nlohmann::json(b.Result));
}

}  // namespace quillon::cmd::wiretest
