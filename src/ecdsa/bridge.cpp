/*
 * Gives a bridge error two text forms, a readable one and a debug one with the detail in quotes.
 */
#include "src/ecdsa/bridge.h"

namespace tallowmar::ecdsa {

std::string BridgeError::to_string() const {
  switch (kind) {
    case Kind::ChannelClosed:
      return "channel closed";
    case Kind::Serialization:
      return "serialization error: " + detail;
    case Kind::Deserialization:
      return "deserialization error: " + detail;
  }
  return {};
}

std::string BridgeError::debug_string() const {
  auto quoted = [this] {
    std::string q = "\"";
    for (char c : detail) {
      // Quotes and backslashes get a backslash in front, so the detail a"b appears as "a\"b" and
      // the closing quote stays clear.
      if (c == '"' || c == '\\') q += '\\';
      q += c;
    }
    return q + "\"";
  };
  switch (kind) {
    case Kind::ChannelClosed:
      return "ChannelClosed";
    case Kind::Serialization:
      return "Serialization(" + quoted() + ")";
    case Kind::Deserialization:
      return "Deserialization(" + quoted() + ")";
  }
  return {};
}

}  // namespace tallowmar::ecdsa
