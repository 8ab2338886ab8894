/*
 * Implements the secret holders. Each heap buffer comes from new[] and is released through
 * wipe_and_free, which zeroes it with OPENSSL_cleanse, shows it to an optional test probe and then
 * frees it. A move hands the pointer over and nulls the source, so each buffer has one owner at a
 * time. wipe_strings walks a parsed JSON tree recursively.
 */
#include "base/src/secret.hpp"

#include <openssl/crypto.h>

#include <atomic>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

namespace zodazador {

void secure_wipe(void* data, size_t size) {
  // Skips null or empty regions, so holders without a buffer can call it unconditionally.
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

void wipe_strings(nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string: {
      auto& s = value.get_ref<std::string&>();
      secure_wipe(s.data(), s.size());
      break;
    }
    case nlohmann::json::value_t::object:
    case nlohmann::json::value_t::array:
      // Iterating an object yields only its values, so keys stay as they are. Nested containers
      // are walked recursively.
      for (auto& element : value) wipe_strings(element);
      break;
    default:
      break;
  }
}

namespace detail {

namespace {
std::atomic<ReleaseProbe> release_probe{nullptr};
}  // namespace

void set_release_probe_for_testing(ReleaseProbe probe) { release_probe.store(probe); }

void wipe_and_free(char* data, size_t size) {
  if (data == nullptr) return;
  secure_wipe(data, size);
  // The probe runs after the wipe, so a test can check that the bytes are zero just before
  // delete[].
  if (auto probe = release_probe.load()) probe(reinterpret_cast<const unsigned char*>(data), size);
  delete[] data;
}

}  // namespace detail

namespace {

char* copy_of(const void* bytes, size_t size) {
  // Empty input allocates nothing; a null pointer with size 0 is how the holders represent empty.
  if (size == 0) return nullptr;
  char* data = new char[size];
  std::memcpy(data, bytes, size);
  return data;
}

}  // namespace

WipedText::WipedText(std::string&& source)
    : data_(copy_of(source.data(), source.size())), size_(source.size()) {
  // Bytes left over from earlier, longer contents may sit beyond size(); growing to the
  // capacity (no reallocation) makes all of it addressable so all of it is wiped.
  source.resize(source.capacity());
  secure_wipe(source.data(), source.size());
  // clear sets the size to 0 but keeps the capacity, which is now zeroed.
  source.clear();
}

WipedText::WipedText(std::string_view text)
    : data_(copy_of(text.data(), text.size())), size_(text.size()) {}

WipedText::WipedText(WipedText&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

WipedText& WipedText::operator=(WipedText&& other) noexcept {
  if (this != &other) {
    // The old buffer is wiped before it is replaced. A self-move is skipped because it would wipe
    // the buffer being kept.
    detail::wipe_and_free(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

WipedText::~WipedText() { detail::wipe_and_free(data_, size_); }

// The trailing () value-initializes the array, so the buffer starts as all zeros.
SecretBuffer::SecretBuffer(size_t size) : data_(size ? new char[size]() : nullptr), size_(size) {}

SecretBuffer::SecretBuffer(std::span<const uint8_t> bytes)
    : data_(copy_of(bytes.data(), bytes.size())), size_(bytes.size()) {}

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
  if (this != &other) {
    detail::wipe_and_free(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

SecretBuffer::~SecretBuffer() { detail::wipe_and_free(data_, size_); }

namespace files {

bool is_agent_id(std::string_view text) {
  // A 64-character lowercase hex text passes. One 'A' or a 63-character text fails.
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace files

}  // namespace zodazador
