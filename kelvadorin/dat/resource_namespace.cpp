/*
 * Validates namespace labels, either from text or from a stored 32-byte array, and stores them
 * zero-padded.
 */
#include "kelvadorin/dat/resource_namespace.hpp"

#include <algorithm>
#include <cstring>

namespace kdr {

Result<ResourceNamespace> ResourceNamespace::create(std::string_view label) {
  // Checks run in this order: empty, longer than 32 bytes (bytes, not characters), embedded NUL,
  // then invalid UTF-8. A label that fails several checks reports only the first.
  if (label.empty()) return std::unexpected(DatError::invalid_namespace("namespace label cannot be empty"));
  if (label.size() > kSize)
    return std::unexpected(
        DatError::invalid_namespace(fmt::format("namespace label '{}' exceeds {} bytes", label, kSize)));
  if (label.find('\0') != std::string_view::npos)
    return std::unexpected(DatError::invalid_namespace(fmt::format("namespace label '{}' contains a NUL byte", label)));
  // Labels are text: a label the archive reader would refuse is never stored.
  if (std::string detail = utf8_error(label); !detail.empty())
    return std::unexpected(DatError::invalid_namespace(fmt::format("namespace bytes are not valid UTF-8: {}", detail)));
  // The array starts zeroed, so a label shorter than 32 bytes ends in zero padding.
  Array bytes{};
  std::memcpy(bytes.data(), label.data(), label.size());
  return ResourceNamespace(bytes);
}

Result<ResourceNamespace> ResourceNamespace::from_bytes(const Array& bytes) {
  auto zero = std::find(bytes.begin(), bytes.end(), std::byte{0});
  // With no zero byte the label spans all 32 bytes.
  if (zero != bytes.end()) {
    // The trailing-data check runs before the empty check. An array that starts with zero but
    // holds data later therefore reports trailing data, not emptiness.
    if (std::any_of(zero, bytes.end(), [](std::byte b) { return b != std::byte{0}; }))
      return std::unexpected(
          DatError::invalid_namespace("namespace bytes must be zero-padded without embedded trailing data"));
    if (zero == bytes.begin()) return std::unexpected(DatError::invalid_namespace("namespace label cannot be empty"));
  }
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), static_cast<size_t>(zero - bytes.begin()));
  if (std::string detail = utf8_error(text); !detail.empty())
    return std::unexpected(DatError::invalid_namespace(fmt::format("namespace bytes are not valid UTF-8: {}", detail)));
  return ResourceNamespace(bytes);
}

std::string_view ResourceNamespace::label() const {
  auto zero = std::find(bytes_.begin(), bytes_.end(), std::byte{0});
  return {reinterpret_cast<const char*>(bytes_.data()), static_cast<size_t>(zero - bytes_.begin())};
}

std::strong_ordering operator<=>(const ResourceNamespace& a, const ResourceNamespace& b) {
  // Comparing all 32 bytes works because labels hold no zero bytes. The padding zero sorts below
  // any label byte, so "abc" comes before "abcd".
  int c = std::memcmp(a.bytes_.data(), b.bytes_.data(), ResourceNamespace::kSize);
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

}  // namespace kdr
