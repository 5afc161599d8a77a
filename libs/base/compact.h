// The compact binary encoding: wire messages, key-store envelopes and threshold-ECDSA round payloads.
//
// No field names and no type tags beyond enum variant indices and option tags: the reader must know
// the type it expects. Integers are fixed-width little-endian; every text, byte string and list is
// preceded by its count as a u64; an enum is its u32 variant index (declaration order) followed by the
// variant's fields; an optional is one tag byte (0 absent, 1 present) and then the value; records and
// pairs are their fields back to back. Every agent must produce these bytes exactly, so the error texts
// below are part of the contract too (callers log them inside their own messages).
//
// A type declares its encoding once, with BASE_COMPACT_FIELDS listing its fields in wire order; the
// same list drives the size pass, the write pass and the decoder, so they cannot drift apart. A tagged
// union is a std::variant whose alternatives are listed in variant-index order; a field-less enum
// provides `constexpr std::uint32_t compact_variant_count(E)` next to it. Anything else can specialise
// base::compact::Codec<T>.
//
// Promises: encode() allocates its output once at the exact size and cannot fail. decode() never
// trusts a declared count: a count larger than what the remaining input could possibly hold fails
// before anything is allocated, and space reserved ahead of the elements is capped at 1 MiB. Bytes
// after a complete value are ignored (decode_exact() refuses them, for callers that must tell message
// families apart). A failed decode yields no partial value.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <sodium.h>

#include "libs/base/result.h"

namespace base::compact {

using Bytes = std::vector<std::uint8_t>;

// Heap memory that is zeroed before it is freed, for message fields that carry secret shares: every
// buffer the vector lets go of (on growth or on drop) is wiped. Ordinary heap, not locked: these
// live only as long as one message is handled or queued.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}  // NOLINT: rebinding is implicit by design
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    sodium_memzero(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};
using WipedBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

// Upper bound on what a list reserves before its elements have actually arrived.
inline constexpr std::size_t kMaxPreallocBytes = std::size_t{1} << 20;

// The decoder's fault descriptions, shared with tests and callers that match on them.
inline constexpr std::string_view kUnexpectedEof = "io error: unexpected end of file";
inline constexpr std::string_view kTextLengthTooLong = "io error: ";

// Describes the first UTF-8 fault in `bytes` ("invalid utf-8 sequence of 1 bytes from index 0",
// "incomplete utf-8 byte sequence from index 3"), or nothing when the bytes are valid UTF-8.
std::optional<std::string> utf8_fault(std::span<const std::uint8_t> bytes);

// ---------------------------------------------------------------------------------------------------
// Writing: a size pass (SizeCounter) and a write pass (BufferWriter) over the same Codec::write.

class SizeCounter {
 public:
  void put_bytes(const std::uint8_t*, std::size_t n) { size_ += n; }
  template <std::integral I>
  void put_int(I) {
    size_ += sizeof(I);
  }
  std::size_t size() const { return size_; }

 private:
  std::size_t size_ = 0;
};

class BufferWriter {
 public:
  BufferWriter(std::uint8_t* begin, std::size_t size) : p_(begin), end_(begin + size) {}
  void put_bytes(const std::uint8_t* data, std::size_t n) {
    assert(n <= static_cast<std::size_t>(end_ - p_));  // the size pass and the write pass disagree
    if (n != 0) std::memcpy(p_, data, n);
    p_ += n;
  }
  template <std::integral I>
  void put_int(I v) {
    using U = std::make_unsigned_t<I>;
    auto u = static_cast<U>(v);
    assert(sizeof(U) <= static_cast<std::size_t>(end_ - p_));
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(p_, &u, sizeof(U));
    } else {
      for (std::size_t i = 0; i < sizeof(U); ++i) p_[i] = static_cast<std::uint8_t>(u >> (8 * i));
    }
    p_ += sizeof(U);
  }
  bool full() const { return p_ == end_; }

 private:
  std::uint8_t* p_;
  std::uint8_t* end_;
};

// ---------------------------------------------------------------------------------------------------
// Reading: a cursor over the input that keeps the first fault. Every read returns false once a fault
// is recorded, so codecs chain reads with && and the caller reads error() at the end.

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> input) : in_(input) {}

  std::size_t remaining() const { return in_.size() - pos_; }
  std::size_t position() const { return pos_; }
  bool failed() const { return failed_; }
  const std::string& error() const { return error_; }

  // Records `message` as the fault (the first one wins) and returns false.
  bool fail(std::string message) {
    if (!failed_) {
      failed_ = true;
      error_ = std::move(message);
    }
    return false;
  }
  bool fail_eof() { return fail(std::string{kUnexpectedEof}); }

  // The next n bytes, consumed; nullptr (and the end-of-input fault) when fewer remain.
  const std::uint8_t* take(std::size_t n) {
    if (failed_) return nullptr;
    if (n > remaining()) {
      fail_eof();
      return nullptr;
    }
    const std::uint8_t* p = in_.data() + pos_;
    pos_ += n;
    return p;
  }

  template <std::integral I>
  bool get_int(I& out) {
    const std::uint8_t* p = take(sizeof(I));
    if (p == nullptr) return false;
    using U = std::make_unsigned_t<I>;
    U u = 0;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(&u, p, sizeof(U));
    } else {
      for (std::size_t i = 0; i < sizeof(U); ++i) u |= static_cast<U>(U{p[i]} << (8 * i));
    }
    out = static_cast<I>(u);
    return true;
  }

  bool get_bool(bool& out);
  // The u64 count in front of a text, byte string or list.
  bool get_count(std::uint64_t& out) { return get_int(out); }
  bool get_text(std::string& out);
  // The bytes are either all in the input or the decode fails: checking first means a huge declared
  // count costs nothing, and the one allocation is never larger than input already held.
  template <class Alloc>
  bool get_bytes(std::vector<std::uint8_t, Alloc>& out) {
    std::uint64_t count = 0;
    if (!get_count(count)) return false;
    if (count > remaining()) return fail_eof();
    const auto n = static_cast<std::size_t>(count);
    const std::uint8_t* p = take(n);
    out.assign(p, p + n);
    return true;
  }
  // Reads an option tag: present is set for 1, cleared for 0; any other tag is a fault.
  bool get_option_tag(bool& present);
  // Reads a variant index and checks it against the number of variants.
  bool get_variant_index(std::uint32_t variant_count, std::uint32_t& index);

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  bool failed_ = false;
  std::string error_;
};

// ---------------------------------------------------------------------------------------------------
// Codecs. Each has write(Sink&, const T&), read(Reader&, T&) and kMinSize, the fewest bytes any value
// of T encodes to (used to refuse impossible counts before allocating).

template <class T>
struct Codec;

template <class T>
concept Encodable = requires(const T& c, T& m, Reader& r, SizeCounter& s) {
  Codec<T>::write(s, c);
  { Codec<T>::read(r, m) } -> std::same_as<bool>;
};

template <class T>
constexpr std::size_t min_size() {
  if constexpr (requires { Codec<T>::kMinSize; }) {
    return Codec<T>::kMinSize;
  } else {
    return 0;  // unknown: no early refusal of counts, only the reservation cap
  }
}

template <std::integral I>
struct Codec<I> {
  static constexpr std::size_t kMinSize = sizeof(I);
  template <class Sink>
  static void write(Sink& s, I v) {
    s.put_int(v);
  }
  static bool read(Reader& r, I& v) { return r.get_int(v); }
};

template <>
struct Codec<bool> {
  static constexpr std::size_t kMinSize = 1;
  template <class Sink>
  static void write(Sink& s, bool v) {
    s.put_int(static_cast<std::uint8_t>(v ? 1 : 0));
  }
  static bool read(Reader& r, bool& v) { return r.get_bool(v); }
};

template <>
struct Codec<std::string> {
  static constexpr std::size_t kMinSize = 8;
  template <class Sink>
  static void write(Sink& s, const std::string& v) {
    s.put_int(static_cast<std::uint64_t>(v.size()));
    s.put_bytes(reinterpret_cast<const std::uint8_t*>(v.data()), v.size());
  }
  static bool read(Reader& r, std::string& v) { return r.get_text(v); }
};

template <class T, class Alloc>
struct Codec<std::vector<T, Alloc>> {
  static constexpr std::size_t kMinSize = 8;
  template <class Sink>
  static void write(Sink& s, const std::vector<T, Alloc>& v) {
    s.put_int(static_cast<std::uint64_t>(v.size()));
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      s.put_bytes(v.data(), v.size());
    } else {
      for (const T& e : v) Codec<T>::write(s, e);
    }
  }
  static bool read(Reader& r, std::vector<T, Alloc>& v) {
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      return r.get_bytes(v);
    } else {
      std::uint64_t count = 0;
      if (!r.get_count(count)) return false;
      // Each element needs at least kMin bytes, so a count the rest of the input cannot hold is
      // refused now rather than after reserving for it.
      constexpr std::size_t kMin = min_size<T>();
      if constexpr (kMin > 0) {
        if (count > r.remaining() / kMin) return r.fail_eof();
      }
      v.clear();
      v.reserve(static_cast<std::size_t>(
          std::min<std::uint64_t>(count, kMaxPreallocBytes / std::max<std::size_t>(sizeof(T), 1))));
      for (std::uint64_t i = 0; i < count; ++i) {
        v.emplace_back();
        if (!Codec<T>::read(r, v.back())) return false;
      }
      return true;
    }
  }
};

template <class A, class B>
struct Codec<std::pair<A, B>> {
  static constexpr std::size_t kMinSize = min_size<A>() + min_size<B>();
  template <class Sink>
  static void write(Sink& s, const std::pair<A, B>& v) {
    Codec<A>::write(s, v.first);
    Codec<B>::write(s, v.second);
  }
  static bool read(Reader& r, std::pair<A, B>& v) {
    return Codec<A>::read(r, v.first) && Codec<B>::read(r, v.second);
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static constexpr std::size_t kMinSize = 1;
  template <class Sink>
  static void write(Sink& s, const std::optional<T>& v) {
    s.put_int(static_cast<std::uint8_t>(v.has_value() ? 1 : 0));
    if (v) Codec<T>::write(s, *v);
  }
  static bool read(Reader& r, std::optional<T>& v) {
    bool present = false;
    if (!r.get_option_tag(present)) return false;
    if (!present) {
      v.reset();
      return true;
    }
    return Codec<T>::read(r, v.emplace());
  }
};

// A field that later versions append to a message: absent, it writes nothing, and it reads as
// absent where the input ends there. Older readers ignore what follows a complete value, and older
// writers' messages still read, so both versions meet. Only ever the last field of a message that is
// not itself inside another value.
template <class T>
struct Trailing {
  std::optional<T> value;
  bool operator==(const Trailing&) const = default;
};

template <class T>
struct Codec<Trailing<T>> {
  static constexpr std::size_t kMinSize = 0;
  template <class Sink>
  static void write(Sink& s, const Trailing<T>& v) {
    if (v.value) Codec<T>::write(s, *v.value);
  }
  static bool read(Reader& r, Trailing<T>& v) {
    if (r.remaining() == 0) {
      v.value.reset();
      return true;
    }
    return Codec<T>::read(r, v.value.emplace());
  }
};

// A tagged union: the variant index is the alternative's position.
template <class... Ts>
struct Codec<std::variant<Ts...>> {
  static constexpr std::size_t kMinSize = 4;
  using V = std::variant<Ts...>;

  template <class Sink>
  static void write(Sink& s, const V& v) {
    assert(!v.valueless_by_exception());
    s.put_int(static_cast<std::uint32_t>(v.index()));
    std::visit([&s](const auto& alt) { Codec<std::decay_t<decltype(alt)>>::write(s, alt); }, v);
  }
  static bool read(Reader& r, V& v) {
    std::uint32_t index = 0;
    if (!r.get_variant_index(static_cast<std::uint32_t>(sizeof...(Ts)), index)) return false;
    return dispatch(std::index_sequence_for<Ts...>{})[index](r, v);
  }

 private:
  using ReadFn = bool (*)(Reader&, V&);
  template <std::size_t I>
  static bool read_at(Reader& r, V& v) {
    return Codec<std::variant_alternative_t<I, V>>::read(r, v.template emplace<I>());
  }
  template <std::size_t... I>
  static constexpr std::array<ReadFn, sizeof...(I)> dispatch(std::index_sequence<I...>) {
    return {&read_at<I>...};
  }
};

// A field-less enum: its u32 index alone. The enum's values must be 0 .. count-1 in declaration order.
template <class E>
concept CompactEnum = std::is_enum_v<E> && requires(E e) {
  { compact_variant_count(e) } -> std::convertible_to<std::uint32_t>;
};

template <CompactEnum E>
struct Codec<E> {
  static constexpr std::size_t kMinSize = 4;
  template <class Sink>
  static void write(Sink& s, E v) {
    s.put_int(static_cast<std::uint32_t>(v));
  }
  static bool read(Reader& r, E& v) {
    std::uint32_t index = 0;
    if (!r.get_variant_index(compact_variant_count(E{}), index)) return false;
    v = static_cast<E>(index);
    return true;
  }
};

// Records declared with BASE_COMPACT_FIELDS.
template <class T>
concept CompactRecord = requires(T& m, const T& c) {
  m.compact_fields();
  c.compact_fields();
};

namespace detail {
template <class Tuple>
struct FieldsMinSize;
template <class... Fs>
struct FieldsMinSize<std::tuple<Fs...>> {
  static constexpr std::size_t value = (std::size_t{0} + ... + min_size<std::remove_cvref_t<Fs>>());
};
}  // namespace detail

template <CompactRecord T>
struct Codec<T> {
  static constexpr std::size_t kMinSize =
      detail::FieldsMinSize<decltype(std::declval<const T&>().compact_fields())>::value;
  template <class Sink>
  static void write(Sink& s, const T& v) {
    std::apply([&s](const auto&... f) { (Codec<std::remove_cvref_t<decltype(f)>>::write(s, f), ...); },
               v.compact_fields());
  }
  static bool read(Reader& r, T& v) {
    return std::apply([&r](auto&... f) { return (Codec<std::remove_cvref_t<decltype(f)>>::read(r, f) && ...); },
                      v.compact_fields());
  }
};

// ---------------------------------------------------------------------------------------------------
// Entry points.

template <Encodable T>
std::size_t encoded_size(const T& value) {
  SizeCounter counter;
  Codec<T>::write(counter, value);
  return counter.size();
}

// Appends the encoding of `value` to `out`, growing it once by exactly the encoded size.
template <Encodable T, class Alloc>
void append(std::vector<std::uint8_t, Alloc>& out, const T& value) {
  const std::size_t size = encoded_size(value);
  const std::size_t start = out.size();
  out.resize(start + size);
  BufferWriter writer(out.data() + start, size);
  Codec<T>::write(writer, value);
  assert(writer.full());
}

// The encoding in a fresh buffer; encode<WipedBytes>(message) for one that carries a secret.
template <class Buffer = Bytes, Encodable T>
Buffer encode(const T& value) {
  Buffer out;
  append(out, value);
  return out;
}

// Decodes one T from the front of `input`; bytes after it are ignored.
template <Encodable T>
Result<T> decode(std::span<const std::uint8_t> input) {
  Reader reader(input);
  T value{};
  if (!Codec<T>::read(reader, value)) return Error{reader.error()};
  return value;
}

// Decodes one T that must fill `input` exactly. Message families can decode each other's bytes when
// trailing bytes are ignored; a caller guessing the family uses this to accept only a whole match.
template <Encodable T>
Result<T> decode_exact(std::span<const std::uint8_t> input) {
  Reader reader(input);
  T value{};
  if (!Codec<T>::read(reader, value)) return Error{reader.error()};
  if (reader.remaining() != 0) {
    return Error{std::to_string(reader.remaining()) + " trailing bytes after a complete value"};
  }
  return value;
}

}  // namespace base::compact

// Declares a record's fields in wire order. Put it inside the struct, after the fields:
//   struct Complete { std::string wallet_id; Bytes public_key; BASE_COMPACT_FIELDS(wallet_id, public_key) };
#define BASE_COMPACT_FIELDS(...)                                        \
  auto compact_fields() { return std::tie(__VA_ARGS__); }               \
  auto compact_fields() const { return std::tie(__VA_ARGS__); }
