/*
 * Reads typed values out of parsed JSON and writes secrets back out as text that gets wiped. The
 * object readers all go through field(), which finds the member, and then decode its text and
 * check that it forms a valid value. Failures come back as Result errors that name the field or
 * the kind of value but do not quote its content, since that content may be a secret.
 */
#include "libs/cggmp/json_util.h"

#include "libs/base/json_bounds.h"

namespace cggmp::json_util {

// A point that to_bytes() cannot encode gives empty text, not an error, so a caller that needs a
// readable point must rule that case out beforehand.
std::string hex_of(const Point& p) {
  auto b = p.to_bytes();
  return b ? base::to_hex(*b) : std::string{};
}

void wipe_strings(Json& j) { base::json::wipe_strings(j); }

// The strings in j are overwritten on return, so j must not be used for its contents afterwards.
base::SecretString dump_secret(Json& j) {
  std::string text = j.dump();
  base::SecretString out{text};
  sodium_memzero(text.data(), text.size());
  wipe_strings(j);
  return out;
}

base::Result<Json> parse(std::string_view text) { return base::json::parse_bounded<Json>(text); }

// The pointer refers into obj: it is valid only while obj lives and is not modified.
base::Result<const Json*> field(const Json& obj, const char* name) {
  if (!obj.is_object()) return base::Error{std::string("expected an object holding \"") + name + "\""};
  auto it = obj.find(name);
  if (it == obj.end()) return base::Error{std::string("missing field \"") + name + "\""};
  return &*it;
}

namespace {
base::Result<std::vector<std::uint8_t>> hex_field(const Json& obj, const char* name) {
  auto f = field(obj, name);
  if (!f) return std::move(f).take_error();
  if (!f.value()->is_string()) return base::Error{std::string("field \"") + name + "\" must be hex text"};
  auto b = base::from_hex(f.value()->get_ref<const std::string&>());
  if (!b) return base::Error{std::string("field \"") + name + "\" is not hex"};
  return std::move(b).value();
}
}  // namespace

base::Result<Int> int_field(const Json& obj, const char* name) {
  auto b = hex_field(obj, name);
  if (!b) return std::move(b).take_error();
  Int v = from_bytes(b.value());
  // The bytes may be a prime or another secret, and freeing the vector would not clear them.
  sodium_memzero(b.value().data(), b.value().size());
  return v;
}

base::Result<Scalar> scalar_field(const Json& obj, const char* name) {
  auto b = hex_field(obj, name);
  if (!b) return std::move(b).take_error();
  auto s = Scalar::from_bytes(b.value());
  // Wiped before s is tested, so that rejected bytes are cleared as well.
  sodium_memzero(b.value().data(), b.value().size());
  if (!s) return base::Error{std::string("field \"") + name + "\" is not a scalar below n"};
  return *s;
}

base::Result<Point> point_value(const Json& v) {
  if (!v.is_string()) return base::Error{"a point must be hex text"};
  auto b = base::from_hex(v.get_ref<const std::string&>());
  if (!b) return base::Error{"a point is not hex"};
  auto p = Point::from_bytes(b.value());
  if (!p) return base::Error{"not a compressed secp256k1 point"};
  return *p;
}

base::Result<Point> point_field(const Json& obj, const char* name) {
  auto f = field(obj, name);
  if (!f) return std::move(f).take_error();
  auto p = point_value(*f.value());
  if (!p) return base::Error{std::string("field \"") + name + "\": " + p.error()};
  return p;
}

base::Result<std::uint16_t> u16_field(const Json& obj, const char* name) {
  auto f = field(obj, name);
  if (!f) return std::move(f).take_error();
  const Json& v = *f.value();
  // The comparison is made on 64 bits before narrowing; otherwise 65536 would be read as 0.
  // Negative and fractional numbers fail the type test.
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 0xffff)
    return base::Error{std::string("field \"") + name + "\" must be an integer 0…65535"};
  return static_cast<std::uint16_t>(v.get<std::uint64_t>());
}

}  // namespace cggmp::json_util
