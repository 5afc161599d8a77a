/*
 * Parses JSON text into a DOM while refusing repeated keys, then reads typed members out of the
 * result. parse_strict() runs the parser over StrictSax, which passes its events to the
 * depth-bounded builder and keeps a set of the keys seen for each open object. A handler that
 * returns false stops the parse, and the message it stored becomes the returned error. The getters
 * work on a value that is already parsed and report a missing or mistyped member as an error that
 * names it.
 */
#include "src/crypto/strict_json.h"

#include <set>
#include <vector>

#include "libs/base/json_bounds.h"

namespace tallowmar::crypto::json {
namespace {

using Json = nlohmann::json;

// Builds the DOM through the depth-bounded builder and adds the duplicate-key check on top.
class StrictSax : public nlohmann::json_sax<Json> {
 public:
  explicit StrictSax(Json& root) : dom_(root) {}

  bool null() override { return dom_.null(); }
  bool boolean(bool v) override { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) override { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) override { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) override { return dom_.number_float(v, s); }
  bool string(string_t& v) override { return dom_.string(v); }
  bool binary(binary_t& v) override { return dom_.binary(v); }
  bool start_object(std::size_t n) override {
    if (!dom_.start_object(n)) return refused();
    // One set per open object: {"a":{"a":1}} passes, while {"a":1,"a":2} fails at the second key.
    // Arrays push nothing; an object inside one still gets its own set.
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    // insert() copies the key, so the builder still receives the text intact. The check comes
    // first, before the builder could overwrite the earlier value.
    if (!keys_.back().insert(k).second) {
      error_ = "duplicate field `" + printable(k) + "`";
      return false;
    }
    return dom_.key(k);
  }
  bool end_object() override {
    keys_.pop_back();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) override { return dom_.start_array(n) || refused(); }
  bool end_array() override { return dom_.end_array(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    // ex.what() quotes the last token read; keep only where it happened.
    error_ = "invalid JSON at byte " + std::to_string(position) + " (error " + std::to_string(ex.id) + ")";
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool refused() {
    error_ = dom_.error();
    return false;
  }
  static std::string printable(const std::string& k) {
    std::string out;
    for (unsigned char c : k.substr(0, 64)) out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
    return out;
  }
  base::json::BoundedDomBuilder<Json> dom_;
  std::vector<std::set<std::string>> keys_;
  std::string error_;
};

std::string suffix(const std::string& where) { return where.empty() ? std::string{} : " at " + where; }

}  // namespace

base::Result<Json> parse_strict(std::string_view text) {
  Json root;
  StrictSax sax{root};
  const bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                                  /*strict=*/true, /*ignore_comments=*/false);
  if (!ok || sax.error().size() > 0) {
    if (sax.error().empty()) return base::Error{"invalid JSON"};
    return base::Error{sax.error()};
  }
  return root;
}

std::string end_position(std::string_view text) {
  std::size_t line = 1, column = 0;
  for (char c : text) {
    if (c == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + " column " + std::to_string(column);
}

// find() on a value that is not an object returns end(), so that case is reported as a missing
// field too.
base::Result<std::string> get_string(const Json& obj, const char* key, const std::string& where) {
  auto it = obj.find(key);
  if (it == obj.end()) return base::Error{std::string{"missing field `"} + key + "`" + suffix(where)};
  if (!it->is_string()) return base::Error{std::string{"invalid type for `"} + key + "`: expected a string"};
  return it->get<std::string>();
}

base::Result<std::optional<std::string>> get_optional_string(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return base::Error{std::string{"invalid type for `"} + key + "`: expected a string or null"};
  return std::optional<std::string>{it->get<std::string>()};
}

base::Result<std::uint64_t> get_unsigned(const Json& obj, const char* key, std::uint64_t max,
                                         const std::string& where) {
  auto it = obj.find(key);
  if (it == obj.end()) return base::Error{std::string{"missing field `"} + key + "`" + suffix(where)};
  // The parser stores non-negative integers as unsigned; the second test admits a signed value
  // that is not negative, as code may put in a DOM. -1, 3.0 and null are refused by type before
  // `max` is looked at.
  if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0))
    return base::Error{std::string{"invalid type for `"} + key + "`: expected an unsigned integer"};
  const auto v = it->get<std::uint64_t>();
  if (v > max)
    return base::Error{std::string{"invalid value for `"} + key + "`: " + std::to_string(v) + " is above " +
                       std::to_string(max)};
  return v;
}

base::Result<std::optional<std::uint64_t>> get_optional_unsigned(const Json& obj, const char* key,
                                                                 std::uint64_t max) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::uint64_t>{};
  // The member is known to be present here, so no `where` is needed; type and range errors pass
  // through unchanged.
  auto v = get_unsigned(obj, key, max);
  if (!v) return std::move(v).take_error();
  return std::optional<std::uint64_t>{*v};
}

}  // namespace tallowmar::crypto::json
