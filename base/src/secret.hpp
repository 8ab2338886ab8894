#pragma once
// Holders for secrets (passwords, tokens, private key seeds).
//
// Every holder zeroes its bytes before the memory goes back to the allocator, and a moved-from
// holder keeps no copy. None of them can be streamed, formatted or converted to std::string by
// accident: reading the secret takes an explicit view()/span() call at the place that needs it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/src/error.hpp"

namespace zodazador {

// Overwrites `size` bytes with zeros in a way the compiler may not drop as a dead store.
void secure_wipe(void* data, size_t size);

// Zeroes every string value inside `value` (keys are left alone).
void wipe_strings(nlohmann::json& value);

// Zeroes what a local holds when its scope ends, whichever way it ends: a text over its whole
// capacity, or every string value of a parsed document.
template <class T>
requires std::is_same_v<T, std::string> || std::is_same_v<T, nlohmann::json>
class WipeOnExit {
 public:
  explicit WipeOnExit(T& held) : held_(held) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() {
    if constexpr (std::is_same_v<T, std::string>) {
      secure_wipe(held_.data(), held_.capacity());
    } else {
      wipe_strings(held_);
    }
  }

 private:
  T& held_;
};

namespace detail {
// Test hook: when set, called with a heap secret's bytes after they were wiped and just before
// the memory is released. Tests use it to see what the allocator gets back.
using ReleaseProbe = void (*)(const unsigned char* bytes, size_t size);
void set_release_probe_for_testing(ReleaseProbe probe);
// Wipes `size` bytes at `data`, reports them to the probe and frees them (new[]'d chars).
void wipe_and_free(char* data, size_t size);
}  // namespace detail

// A text holding a secret. Its bytes are zeroed over their whole length immediately before the
// buffer is released (destruction, assignment); moving hands the buffer over and leaves the
// source empty.
class WipedText {
 public:
  WipedText() = default;
  // Takes the text and wipes `source` (its whole capacity), leaving it empty.
  explicit WipedText(std::string&& source);
  explicit WipedText(std::string_view text);
  explicit WipedText(const char* text) : WipedText(std::string_view(text)) {}

  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;
  WipedText(WipedText&& other) noexcept;
  WipedText& operator=(WipedText&& other) noexcept;
  ~WipedText();

  std::string_view view() const { return {data_, size_}; }
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
};

// A fixed number of secret bytes, zero until filled, zeroed on destruction and when moved from.
// Copies are explicit (clone()).
template <size_t N>
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::span<const uint8_t, N> bytes) {
    for (size_t i = 0; i < N; ++i) bytes_[i] = bytes[i];
  }
  // The bytes when there are exactly N of them.
  static Result<SecretBytes> from(std::span<const uint8_t> bytes) {
    if (bytes.size() != N) {
      return fail("expected " + std::to_string(N) + " secret bytes, got " +
                  std::to_string(bytes.size()));
    }
    return SecretBytes(bytes.first<N>());
  }

  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      other.wipe();
    }
    return *this;
  }
  ~SecretBytes() { wipe(); }

  SecretBytes clone() const { return SecretBytes(span()); }

  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  static constexpr size_t size() { return N; }
  std::span<uint8_t, N> span() { return bytes_; }
  std::span<const uint8_t, N> span() const { return bytes_; }

  void wipe() { secure_wipe(bytes_.data(), N); }

 private:
  std::array<uint8_t, N> bytes_{};
};

// An Ed25519 private key seed.
using Seed = SecretBytes<32>;

// A run of secret bytes of any length, zeroed before its memory is released.
class SecretBuffer {
 public:
  SecretBuffer() = default;
  // `size` zero bytes.
  explicit SecretBuffer(size_t size);
  explicit SecretBuffer(std::span<const uint8_t> bytes);

  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  SecretBuffer(SecretBuffer&& other) noexcept;
  SecretBuffer& operator=(SecretBuffer&& other) noexcept;
  ~SecretBuffer();

  SecretBuffer clone() const { return SecretBuffer(span()); }

  uint8_t* data() { return reinterpret_cast<uint8_t*>(data_); }
  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(data_); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<uint8_t> span() { return {data(), size_}; }
  std::span<const uint8_t> span() const { return {data(), size_}; }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
};

namespace files {

// True for exactly 64 characters, each 0-9 or a-f (lowercase).
bool is_agent_id(std::string_view text);

}  // namespace files

}  // namespace zodazador
