// JSON helpers shared by the key-share, presignature and partial-signature forms.
#pragma once

#include <sodium.h>

#include <nlohmann/json.hpp>
#include <string>

#include "libs/base/hex.h"
#include "libs/base/result.h"
#include "libs/base/secret_string.h"
#include "libs/cggmp/bigint.h"
#include "libs/cggmp/curve.h"

namespace cggmp::json_util {

using Json = nlohmann::ordered_json;

inline std::string hex_of(const Int& x) { return base::to_hex(to_bytes(x)); }
inline std::string hex_of(const Scalar& s) { return base::to_hex(s.to_bytes()); }
std::string hex_of(const Point& p);

// Overwrites the text of string leaves (secrets) before the JSON value is freed; however deep the
// value, without recursion.
void wipe_strings(Json& j);

// Dumps, copies into a SecretString and wipes the intermediate.
base::SecretString dump_secret(Json& j);

// One JSON value nested at most 64 levels deep; errors give a byte offset, never the input.
base::Result<Json> parse(std::string_view text);

base::Result<const Json*> field(const Json& obj, const char* name);
base::Result<Int> int_field(const Json& obj, const char* name);
base::Result<Scalar> scalar_field(const Json& obj, const char* name);
base::Result<Point> point_field(const Json& obj, const char* name);
base::Result<Point> point_value(const Json& v);
base::Result<std::uint16_t> u16_field(const Json& obj, const char* name);

}  // namespace cggmp::json_util
