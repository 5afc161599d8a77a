// Text that holds a secret: a password, a private key in hex.
//
// Like Secret<N>, it wipes its bytes on drop and cannot be copied. The buffer is reserved up front so
// that appending a typed character does not reallocate and leave an unwiped copy behind.
#pragma once

#include <sodium.h>

#include <string>
#include <string_view>
#include <utility>

namespace base {

class SecretString {
 public:
  static constexpr std::size_t kReserve = 256;

  SecretString() { s_.reserve(kReserve); }
  explicit SecretString(std::string_view text) {
    s_.reserve(text.size() > kReserve ? text.size() : kReserve);
    s_.assign(text);
  }
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  SecretString(SecretString&& o) noexcept : s_(std::move(o.s_)) { o.wipe(); }
  SecretString& operator=(SecretString&& o) noexcept {
    if (this != &o) {
      wipe();
      s_ = std::move(o.s_);
      o.wipe();
    }
    return *this;
  }
  ~SecretString() { wipe(); }

  std::string_view view() const { return s_; }
  std::size_t size() const { return s_.size(); }
  bool empty() const { return s_.empty(); }
  void push_back(char c) {
    if (s_.size() + 1 > s_.capacity()) grow();
    s_.push_back(c);
  }
  void pop_back() {
    if (!s_.empty()) {
      s_.back() = '\0';
      s_.pop_back();
    }
  }
  void clear() { wipe(); }

 private:
  void wipe() {
    if (s_.capacity() > 0) sodium_memzero(s_.data(), s_.capacity());
    s_.clear();
  }
  void grow() {
    std::string bigger;
    bigger.reserve(s_.capacity() * 2 + 1);
    bigger.assign(s_);
    wipe();
    s_ = std::move(bigger);
  }
  std::string s_;
};

inline bool operator==(const SecretString& a, const SecretString& b) {
  return a.size() == b.size() && sodium_memcmp(a.view().data(), b.view().data(), a.size()) == 0;
}

}  // namespace base
