/*
 * Reads the fields of one parsed JSON record, given as an object or as a positional array, into
 * C++ values. Every getter looks its field up through find, checks the kind and, on a mismatch,
 * reports through wrong_type and fail, then returns a default so that the caller can read on. The
 * caller therefore has to test ok() before it uses what it read. Aliases must be registered before
 * the field they belong to is read.
 */
#include "src/api/rest/record.h"

#include <algorithm>
#include <limits>

namespace tallowmar::api::rest {

namespace {

// The JSON value as the refusal describes it: its kind and, for scalars, a short rendering.
std::string describe(const OrderedJson& v) {
  auto shown = [&](std::string_view kind) {
    std::string text = dump_json(v);
    // The limit counts bytes of the dumped text, quotes included: 37 bytes plus the three dots
    // make 40 again.
    if (text.size() > 40) text = text.substr(0, 37) + "...";
    return std::string(kind) + " `" + text + "`";
  };
  switch (v.type()) {
    case OrderedJson::value_t::null: return "null";
    case OrderedJson::value_t::boolean: return shown("boolean");
    case OrderedJson::value_t::number_integer:
    case OrderedJson::value_t::number_unsigned: return shown("integer");
    case OrderedJson::value_t::number_float: return shown("floating point");
    case OrderedJson::value_t::string: return shown("string");
    case OrderedJson::value_t::array: return "a sequence";
    case OrderedJson::value_t::object: return "a map";
    default: return "a value";
  }
}

}  // namespace

// The reader keeps a reference to the document and views of the field names, so both must outlive
// it. A shorter array is accepted here, and its missing tail shows up later as absent fields; a
// longer one has values no field could claim.
RecordReader::RecordReader(const OrderedJson& doc, std::initializer_list<std::string_view> fields, std::string where)
    : doc_(doc), fields_(fields), where_(std::move(where)) {
  if (doc_.is_object()) return;
  if (doc_.is_array()) {
    if (doc_.size() > fields_.size())
      fail("invalid length " + std::to_string(doc_.size()) + ", expected at most " + std::to_string(fields_.size()) +
           " elements");
    return;
  }
  fail("invalid type: " + describe(doc_) + ", expected a record");
}

void RecordReader::fail(std::string message) {
  // Getters go on after a failure and hand out defaults, so later errors may only follow from the
  // first one, which must not be overwritten.
  if (!error_.empty()) return;
  error_ = where_.empty() ? std::move(message) : where_ + ": " + message;
}

void RecordReader::alias(std::string_view field, std::string_view other_name) {
  aliases_.emplace_back(field, other_name);
  // A member that is present but null counts here as well. The array form has no names, so nothing
  // can be given twice there.
  if (doc_.is_object() && doc_.contains(std::string(field)) && doc_.contains(std::string(other_name)))
    fail("duplicate field `" + std::string(field) + "`");
}

const OrderedJson* RecordReader::find(std::string_view field) const {
  // In the array form the position comes from the declared field list: with fields {a, b}, "b" is
  // element 1, and in a one-element array it is absent. Aliases play no part here.
  if (doc_.is_array()) {
    auto it = std::find(fields_.begin(), fields_.end(), field);
    if (it == fields_.end()) return nullptr;
    auto index = static_cast<std::size_t>(it - fields_.begin());
    return index < doc_.size() ? &doc_[index] : nullptr;
  }
  if (!doc_.is_object()) return nullptr;
  if (auto it = doc_.find(std::string(field)); it != doc_.end()) return &*it;
  for (const auto& [name, other] : aliases_)
    if (name == field)
      if (auto it = doc_.find(std::string(other)); it != doc_.end()) return &*it;
  return nullptr;
}

const OrderedJson* RecordReader::maybe(std::string_view field) {
  const OrderedJson* v = find(field);
  // Required getters call find instead, so for them a null is a wrong type rather than a missing
  // field.
  return v && !v->is_null() ? v : nullptr;
}

void RecordReader::wrong_type(std::string_view field, const OrderedJson& value, std::string_view expected) {
  fail(std::string(field) + ": invalid type: " + describe(value) + ", expected " + std::string(expected));
}

std::string RecordReader::string(std::string_view field) {
  const OrderedJson* v = find(field);
  if (!v) {
    fail("missing field `" + std::string(field) + "`");
    return {};
  }
  if (!v->is_string()) {
    wrong_type(field, *v, "a string");
    return {};
  }
  return v->get<std::string>();
}

std::optional<std::string> RecordReader::opt_string(std::string_view field) {
  const OrderedJson* v = maybe(field);
  if (!v) return std::nullopt;
  if (!v->is_string()) {
    wrong_type(field, *v, "a string");
    return std::nullopt;
  }
  return v->get<std::string>();
}

namespace {
bool as_u64(const OrderedJson& v, std::uint64_t& out) {
  if (v.is_number_unsigned()) {
    out = v.get<std::uint64_t>();
    return true;
  }
  // Covers a non-negative value that is held as a signed integer. Negative numbers fall through
  // and are refused, and so are floats, even 3.0.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    out = static_cast<std::uint64_t>(v.get<std::int64_t>());
    return true;
  }
  return false;
}
}  // namespace

std::uint64_t RecordReader::u64(std::string_view field) {
  const OrderedJson* v = find(field);
  std::uint64_t out = 0;
  if (!v) fail("missing field `" + std::string(field) + "`");
  else if (!as_u64(*v, out)) wrong_type(field, *v, "u64");
  return out;
}

std::uint16_t RecordReader::u16(std::string_view field) {
  const OrderedJson* v = find(field);
  std::uint64_t out = 0;
  if (!v) {
    fail("missing field `" + std::string(field) + "`");
  } else if (!as_u64(*v, out) || out > std::numeric_limits<std::uint16_t>::max()) {
    wrong_type(field, *v, "u16");
    // as_u64 may have succeeded with a value too large for the type; without the reset, 65537
    // would be returned as 1.
    out = 0;
  }
  return static_cast<std::uint16_t>(out);
}

std::optional<std::uint64_t> RecordReader::opt_u64(std::string_view field) {
  const OrderedJson* v = maybe(field);
  if (!v) return std::nullopt;
  std::uint64_t out = 0;
  if (!as_u64(*v, out)) {
    wrong_type(field, *v, "u64");
    return std::nullopt;
  }
  return out;
}

std::vector<std::string> RecordReader::strings(std::string_view field) {
  const OrderedJson* v = find(field);
  if (!v) {
    fail("missing field `" + std::string(field) + "`");
    return {};
  }
  if (!v->is_array()) {
    wrong_type(field, *v, "a sequence");
    return {};
  }
  std::vector<std::string> out;
  out.reserve(v->size());
  for (std::size_t i = 0; i < v->size(); ++i) {
    const auto& item = (*v)[i];
    if (!item.is_string()) {
      // The index goes into the field name, so the error reads like "names[2]: invalid type: ...".
      // One bad item discards the items read before it.
      wrong_type(std::string(field) + "[" + std::to_string(i) + "]", item, "a string");
      return {};
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::optional<std::vector<std::string>> RecordReader::opt_strings(std::string_view field) {
  const OrderedJson* v = find(field);
  // Only an absent field gives nullopt. After a type error the result holds an empty list, so the
  // caller can tell it from a real empty list only by ok().
  if (!v) return std::nullopt;
  return strings(field);  // null is a wrong type here: a list field has an empty list as its absence
}

const OrderedJson* RecordReader::array(std::string_view field) {
  const OrderedJson* v = find(field);
  if (!v) {
    fail("missing field `" + std::string(field) + "`");
    return nullptr;
  }
  if (!v->is_array()) {
    wrong_type(field, *v, "a sequence");
    return nullptr;
  }
  return v;
}

}  // namespace tallowmar::api::rest
