// Bounds for JSON read from outside bytes.
//
// nlohmann's parser keeps its state on the heap and its destructor flattens a tree before freeing
// it, but copying, comparing and dumping a value recurse, one stack frame a level, and so does any
// walk over a tree written the natural way: a 200 kB `[[[…]]]` from a peer is 100,000 levels, far
// past a thread's stack. So every reader of outside bytes refuses nesting deeper than kMaxDepth while
// the SAX parse runs, before a deep tree exists, and the walk below keeps its own stack, so it stays
// safe whatever a caller parsed. No form this system writes comes near the bound.
#pragma once

#include <sodium.h>

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"

namespace base::json {

inline constexpr std::size_t kMaxDepth = 64;
inline constexpr std::string_view kTooDeep = "JSON nested deeper than 64 levels";
static_assert(kMaxDepth == 64, "kTooDeep names the bound");

// The open objects and arrays of a SAX parse: enter() from start_object/start_array returns false
// (which, returned from the callback, stops the parse) once a value would open past the bound;
// leave() from end_object/end_array.
class DepthBound {
 public:
  bool enter() {
    if (depth_ == kMaxDepth) return false;
    ++depth_;
    return true;
  }
  void leave() { --depth_; }

 private:
  std::size_t depth_ = 0;
};

// A fixed-shape form longer than its shape allows is refused unread: "<what> is N bytes of JSON;
// its form takes at most <max_bytes>".
inline Result<void> within(std::string_view text, std::size_t max_bytes, std::string_view what) {
  if (text.size() <= max_bytes) return {};
  return Error{std::string(what) + " is " + std::to_string(text.size()) + " bytes of JSON; its form takes at most " +
               std::to_string(max_bytes)};
}

// Overwrites the text of every string value in `root`, however deep, before it is freed.
// A string or scalar root, or an empty object or array, needs no pending list, so nothing is
// allocated for those; the list otherwise starts with room for a small form's values.
template <class Json>
void wipe_strings(Json& root) {
  auto wipe = [](Json& v) {
    auto& s = v.template get_ref<typename Json::string_t&>();
    if (!s.empty()) sodium_memzero(s.data(), s.size());
  };
  if (root.is_string()) return wipe(root);
  if (!root.is_structured() || root.empty()) return;
  std::vector<Json*> pending;
  pending.reserve(16);
  pending.push_back(&root);
  while (!pending.empty()) {
    Json* v = pending.back();
    pending.pop_back();
    if (v->is_string()) {
      wipe(*v);
    } else if (v->is_structured()) {
      for (auto& child : *v) pending.push_back(&child);
    }
  }
}

// nlohmann's own DOM builder with the depth bound added.
template <class Json>
class BoundedDomBuilder {
 public:
  using number_integer_t = typename Json::number_integer_t;
  using number_unsigned_t = typename Json::number_unsigned_t;
  using number_float_t = typename Json::number_float_t;
  using string_t = typename Json::string_t;
  using binary_t = typename Json::binary_t;

  explicit BoundedDomBuilder(Json& out) : dom_(out, /*allow_exceptions=*/false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return open() && dom_.start_object(n); }
  bool key(string_t& k) { return dom_.key(k); }
  bool end_object() {
    depth_.leave();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return open() && dom_.start_array(n); }
  bool end_array() {
    depth_.leave();
    return dom_.end_array();
  }
  // The exception's text quotes the input, which may be a secret: only the position is kept.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    error_ = "invalid JSON at byte " + std::to_string(position);
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool open() {
    if (depth_.enter()) return true;
    error_ = std::string(kTooDeep);
    return false;
  }
  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  DepthBound depth_;
  std::string error_;
};

// Json::parse for outside bytes: one value with only whitespace around it, nested at most kMaxDepth
// deep. Errors name a byte offset or the bound, never the input.
template <class Json>
Result<Json> parse_bounded(std::string_view text) {
  Json out;
  BoundedDomBuilder<Json> builder(out);
  if (!Json::sax_parse(text.begin(), text.end(), &builder)) {
    wipe_strings(out);  // what was built before the parse stopped may hold part of a secret
    return Error{builder.error().empty() ? std::string("invalid JSON") : builder.error()};
  }
  return out;
}

}  // namespace base::json
