// Private to the plugins: argument questions the framework's readers leave open.
#pragma once

#include "trellis/invoke.h"

#include <boost/json/object.hpp>

#include <string_view>

namespace trellis::plugins {

// Whether the call's JSON arguments hold `key` with a value other than null.
inline bool has_argument(const InvokeRecord& r, std::string_view key) {
  const boost::json::value* body = r.json_body();
  const boost::json::object* args = body ? body->if_object() : nullptr;
  const boost::json::value* v = args ? args->if_contains(key) : nullptr;
  return v && !v->is_null();
}

}  // namespace trellis::plugins
