// Typed reading of request records from a parsed JSON body.
//
// The rules every request body follows: unknown members are ignored, JSON null is an absent
// optional field, a record may also be written as an array of its field values in declaration
// order, and a value of the wrong type or range is refused. Duplicated members never get here
// (json_body refuses them). Each getter records the first problem; the handler then answers with
// the extractor's standard 422 refusal, whose text names the field and, inside lists of records,
// the item's position ("items[3]: missing field `message`").
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/api/rest/http.h"

namespace tallowmar::api::rest {

class RecordReader {
 public:
  // `fields` are the record's field names in declaration order; `where` prefixes every error.
  RecordReader(const OrderedJson& doc, std::initializer_list<std::string_view> fields, std::string where = {});

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  Response refusal() const { return deserialize_refusal(error_); }

  // A second name for a field; both given at once is a duplicate.
  void alias(std::string_view field, std::string_view other_name);

  // Each returns the value, or a default after recording an error (required fields) or when the
  // field is absent or null (optional ones).
  std::string string(std::string_view field);
  std::optional<std::string> opt_string(std::string_view field);
  std::uint16_t u16(std::string_view field);
  std::uint64_t u64(std::string_view field);
  std::optional<std::uint64_t> opt_u64(std::string_view field);
  std::vector<std::string> strings(std::string_view field);  // required array of strings
  std::optional<std::vector<std::string>> opt_strings(std::string_view field);
  // A required array of records: each item is read by the caller with its own RecordReader.
  const OrderedJson* array(std::string_view field);

  // The member, null included; nullptr when absent.
  const OrderedJson* find(std::string_view field) const;

  void fail(std::string message);
  const std::string& where() const { return where_; }

 private:
  const OrderedJson* maybe(std::string_view field);  // absent or null: nullptr
  void wrong_type(std::string_view field, const OrderedJson& value, std::string_view expected);

  const OrderedJson& doc_;
  std::vector<std::string_view> fields_;
  std::vector<std::pair<std::string_view, std::string_view>> aliases_;
  std::string where_;
  std::string error_;
};

}  // namespace tallowmar::api::rest
