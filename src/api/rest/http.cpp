/*
 * Reads requests and builds responses for the REST API: it parses JSON bodies under limits, writes
 * JSON, decides whether a caller is local, and picks the route for a path. json_body checks the
 * media type, then any error from receiving the body, and only then feeds the text to BodyReader,
 * which builds the document from parser callbacks. Refusals travel as ready Response values, so a
 * caller can return them as they are. Routes must be registered with Router::add before match can
 * find them; match chooses a pattern from the path alone and looks at the method afterwards.
 */
#include "src/api/rest/http.h"

#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <unordered_set>

#include "libs/base/utf8.h"

namespace tallowmar::api::rest {

namespace {

constexpr const char* kPlainText = "text/plain; charset=utf-8";

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// application/json and application/<anything>+json, parameters allowed.
bool is_json_media_type(std::string_view content_type) {
  auto mt = lower(trim(content_type.substr(0, content_type.find(';'))));
  if (mt == "application/json") return true;
  return mt.starts_with("application/") && mt.ends_with("+json");
}

// Gives at least one segment and keeps empty ones: /a/b/ becomes a, b and an empty segment, so it
// does not match a pattern written /a/b.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::string method_name(http::verb v) { return std::string(http::to_string(v)); }

// Host header naming this machine, with or without a port.
bool host_is_local(std::string_view host) {
  host = trim(host);
  std::string_view name = host;
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    // localhost:3000 is cut to localhost. An IPv6 address without brackets is cut at its last
    // colon and matches no local name.
    name = host.substr(0, colon);
  }
  auto n = lower(name);
  return n == "localhost" || n == "127.0.0.1" || n == "[::1]";
}

bool origin_is_local(std::string_view origin) {
  origin = trim(origin);
  // Programs other than browsers normally send no Origin, so an empty one passes; the test turns
  // away pages served from elsewhere.
  if (origin.empty()) return true;
  auto o = lower(origin);
  for (std::string_view scheme : {"http://", "https://"})
    if (std::string_view(o).starts_with(scheme)) return host_is_local(std::string_view(o).substr(scheme.size()));
  return false;  // "null" (sandboxed pages, file:) and every other scheme
}

}  // namespace

std::string dump_json(const nlohmann::ordered_json& doc) {
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::string dump_json(const nlohmann::json& doc) {
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Only plain ASCII is escaped by hand. Other text goes through nlohmann, which checks the UTF-8
  // and replaces bad sequences.
  bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) {
    out += dump_json(nlohmann::json(std::string(text)));
    return;
  }
  out.push_back('"');
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void append_json_u64(std::string& out, std::uint64_t value) {
  // The largest value, 18446744073709551615, has 20 digits, so the buffer suffices and ec needs no
  // check.
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, p);
}

Response json_response(const OrderedJson& doc, unsigned status) { return Response{status, "application/json", dump_json(doc), {}}; }
Response json_response(const nlohmann::json& doc, unsigned status) {
  return Response{status, "application/json", dump_json(doc), {}};
}

Response error_response(unsigned status, std::string_view message) {
  OrderedJson doc = OrderedJson::object();
  doc["error"] = message;
  return json_response(doc, status);
}

Response plain_response(unsigned status, std::string body) { return Response{status, kPlainText, std::move(body), {}}; }

// 422 marks JSON that parses but does not fit what is expected; text that is not JSON gets 400.
Response deserialize_refusal(std::string_view detail) {
  return plain_response(422, "Failed to deserialize the JSON body into the target type: " + std::string(detail));
}

std::optional<Response> body_refusal(const Request& req) {
  if (req.body_too_large) return plain_response(413, "Failed to buffer the request body: length limit exceeded");
  if (!req.body_error.empty()) return plain_response(400, "Failed to buffer the request body: " + req.body_error);
  return std::nullopt;
}

namespace {

// Builds a body's document in one pass, in time linear in its size. nlohmann's own builder finds
// each member's slot in an order-keeping object by a linear search of the members before it, so n
// distinct keys cost n²/2 comparisons; and appending to such an object copies the members already
// there whenever it grows, since a member's key is const. Here an object's keys go into a hash set,
// which also catches a repeated one, its members wait in a vector that moves them, and the object is
// filled once, at its end, with room reserved. Keys and depth are counted as they come: reading
// stops at the first one past its bound, before anything after it is read.
class BodyReader final : public nlohmann::json_sax<OrderedJson> {
 public:
  // A callback returns true to continue; false makes the parser stop and sax_parse return false,
  // so a refusal must be stored before false is returned.
  bool null() override { return put(OrderedJson(nullptr)); }
  bool boolean(bool v) override { return put(OrderedJson(v)); }
  bool number_integer(number_integer_t v) override { return put(OrderedJson(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(OrderedJson(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(OrderedJson(v)); }
  bool string(string_t& v) override { return put(OrderedJson(std::move(v))); }
  bool binary(binary_t& v) override { return put(OrderedJson::binary(std::move(v))); }
  bool start_object(std::size_t) override { return open(OrderedJson::value_t::object); }
  bool start_array(std::size_t) override { return open(OrderedJson::value_t::array); }
  bool key(string_t& k) override {
    // The count runs over the whole body, not per object, and includes a repeated key.
    if (++keys_ > kBodyMaxKeys)
      return refuse(413, "Failed to parse the request body as JSON: more than " + std::to_string(kBodyMaxKeys) +
                             " keys (max " + std::to_string(kBodyMaxKeys) + ")");
    Level& level = levels_.back();
    // A repeated key is refused: two readers of one body must never see different values.
    if (!level.keys.insert(k).second) {
      refusal_ = deserialize_refusal("duplicate field `" + k + "`");
      return false;
    }
    // The null is a placeholder that place fills when the value arrives. The key is moved only
    // now, as the insert and the refusal text above need it intact.
    level.members.emplace_back(std::move(k), nullptr);
    return true;
  }
  bool end_object() override {
    Level& level = levels_.back();
    auto& object = level.value->get_ref<OrderedJson::object_t&>();
    object.reserve(level.members.size());
    // emplace_back is the vector's plain append, without the search for an equal key that emplace
    // makes; the key set already guarantees there is none. The room reserved above keeps the
    // append from reallocating.
    for (auto& [k, v] : level.members) object.emplace_back(std::move(k), std::move(v));
    levels_.pop_back();
    return true;
  }
  bool end_array() override {
    levels_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // nlohmann's text names the byte position; it quotes at most the last token read.
    return refuse(400, std::string("Failed to parse the request body as JSON: ") + e.what());
  }

  OrderedJson& document() { return root_; }
  std::optional<Response>& refusal() { return refusal_; }  // set whenever reading stopped early

 private:
  struct Level {
    OrderedJson* value;  // inside its parent, which takes no new member until this one ends
    std::unordered_set<std::string> keys = {};                      // objects only
    std::vector<std::pair<std::string, OrderedJson>> members = {};  // objects only, in order
  };

  // Puts a value where the document needs it and returns its address there, which open keeps as
  // the new level's value. For {"a":[1]} the object goes to root_, the array into the waiting
  // member a, and 1 into that array; end_object then moves the member into the object.
  OrderedJson* place(OrderedJson&& v) {
    if (levels_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Level& level = levels_.back();
    if (level.value->is_array()) {
      auto& array = level.value->get_ref<OrderedJson::array_t&>();
      array.push_back(std::move(v));
      return &array.back();
    }
    level.members.back().second = std::move(v);  // the key came first
    return &level.members.back().second;
  }
  bool put(OrderedJson&& v) {
    place(std::move(v));
    return true;
  }
  bool open(OrderedJson::value_t kind) {
    // Checked before the level is added, so kBodyMaxDepth nested levels are accepted and the next
    // one is refused.
    if (levels_.size() == kBodyMaxDepth)
      return refuse(400, "Failed to parse the request body as JSON: nested deeper than " +
                             std::to_string(kBodyMaxDepth) + " levels (max " + std::to_string(kBodyMaxDepth) + ")");
    // place runs before the push, while levels_.back() is still the parent.
    levels_.push_back(Level{place(OrderedJson(kind))});
    return true;
  }
  bool refuse(unsigned status, std::string text) {
    refusal_ = plain_response(status, std::move(text));
    return false;
  }

  OrderedJson root_;
  std::vector<Level> levels_;
  std::size_t keys_ = 0;
  std::optional<Response> refusal_;
};

}  // namespace

std::variant<OrderedJson, Response> json_body(const Request& req) {
  // The type is checked first, so a wrong one gets 415 even when the body was also too large.
  if (!is_json_media_type(req.content_type))
    return plain_response(415, "Expected request with `Content-Type: application/json`");
  if (auto refusal = body_refusal(req)) return std::move(*refusal);
  BodyReader reader;
  // An empty body is a parse error, and so is text after the document; both end in the 400 from
  // parse_error.
  if (OrderedJson::sax_parse(req.body, &reader)) return std::move(reader.document());
  if (auto& refusal = reader.refusal()) return std::move(*refusal);
  return plain_response(400, "Failed to parse the request body as JSON");  // every stop sets a refusal
}

std::variant<std::uint64_t, Response> u64_param(std::string_view text) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars takes no sign or leading space and reports overflow. For 12a it reads 12 but stops
  // before the end, which the pointer comparison catches.
  if (ec != std::errc{} || p != text.data() + text.size() || text.empty())
    return plain_response(400, "Invalid URL: Cannot parse path parameter as an unsigned 64-bit integer");
  return v;
}

// Decodes once: %2541 gives %41, not A. The result may hold any byte, so match checks it as UTF-8
// afterwards.
std::string percent_decode(std::string_view s, bool plus_is_space) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (plus_is_space && s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);  // a stray '%' stays as written
    }
  }
  return out;
}

bool is_loopback(const boost::asio::ip::address& peer) { return peer.is_loopback(); }

// A loopback peer alone is not enough: a browser on this machine connects from loopback for any
// page it shows. Host must also name this machine, and Origin, if given, must be a local page.
bool is_local_operator(const Request& req) {
  return is_loopback(req.peer) && host_is_local(req.host) && origin_is_local(req.origin);
}

std::string uuid_v4() {
  std::uint8_t b[16];
  randombytes_buf(b, sizeof b);
  // Puts version 4 in the high half of byte 6: 0xAB becomes 0x4B. The next line sets the top two
  // bits of byte 8 to 10, so its first digit is 8, 9, a or b.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return std::string(out, 36);
}

void Router::add(Route route) {
  Compiled c;
  for (auto seg : split_path(route.pattern)) c.segments.emplace_back(seg);
  c.index = routes_.size();
  routes_.push_back(std::move(route));
  compiled_.push_back(std::move(c));
}

RouteMatch Router::match(http::verb method, std::string_view path) const {
  // The path is split before decoding, so an encoded slash in a parameter stays inside it. Static
  // segments are compared as written, without decoding.
  auto segs = split_path(path);
  // The best pattern: at the first segment where two candidates differ, static beats `:param`.
  const std::vector<std::string>* best = nullptr;
  // Both lists must have the same length, which the size check in the loop below ensures. For the
  // path /w/list, the pattern /w/list beats /w/:id.
  auto better = [](const std::vector<std::string>& a, const std::vector<std::string>& b) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      bool pa = a[i].starts_with(':'), pb = b[i].starts_with(':');
      if (pa != pb) return !pa;
    }
    return false;
  };
  for (const auto& c : compiled_) {
    if (c.segments.size() != segs.size()) continue;
    bool ok = true;
    for (std::size_t i = 0; i < segs.size() && ok; ++i)
      ok = c.segments[i].starts_with(':') ? !segs[i].empty() : c.segments[i] == segs[i];
    if (ok && (!best || better(c.segments, *best))) best = &c.segments;
  }
  RouteMatch m;
  if (!best) {
    m.response = Response{404, "", "", {}};
    return m;
  }
  std::vector<std::string> allowed;
  for (const auto& c : compiled_) {
    // Routes belong together only if their segments are spelled the same, parameter names
    // included: /w/:id and /w/:wid are separate patterns, and the methods of the one not chosen
    // are not considered.
    if (c.segments != *best) continue;
    const Route& r = routes_[c.index];
    // HEAD is also served by the GET route. The pointer refers to the router's own table, so the
    // router must outlive the match.
    if (r.method == method || (method == http::verb::head && r.method == http::verb::get)) m.route = &r;
    allowed.push_back(method_name(r.method));
    if (r.method == http::verb::get) allowed.emplace_back("HEAD");
  }
  if (!m.route) {
    std::string allow;
    for (const auto& a : allowed) allow += (allow.empty() ? "" : ",") + a;
    // The path is known, so the answer is 405 and not 404. With only GET on /w/list and DELETE on
    // /w/:id, DELETE /w/list ends here with allow set to GET,HEAD.
    m.response = Response{405, "", "", {{"allow", allow}}};
    return m;
  }
  for (std::size_t i = 0; i < segs.size(); ++i) {
    if (!(*best)[i].starts_with(':')) continue;
    auto decoded = percent_decode(segs[i], /*plus_is_space=*/false);
    if (!base::valid_utf8(decoded)) {
      // Cleared so that the match carries either a route or a response, not both.
      m.route = nullptr;
      m.response = plain_response(400, "Invalid URL: path parameter is not valid UTF-8");
      return m;
    }
    m.params.push_back(std::move(decoded));
  }
  return m;
}

}  // namespace tallowmar::api::rest
