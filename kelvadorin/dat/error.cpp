/*
 * Builds the data library's failure values and turns them into text. Each factory fixes its kind's
 * message, so two failures of one kind can still read differently. As a decode failure leaves each
 * field, add_context adds an entry, and description joins cause, position and entries into one
 * string. DatError's display and debug visit the variant with one lambda per alternative, and
 * every file id passes through hex_id.
 */
#include "kelvadorin/dat/error.hpp"
#include "kelvadorin/dat/utf8.hpp"

#include <cstring>

namespace kdr {

IoError IoError::from_errno(int err) {
  return IoError{Kind::Os, err, fmt::format("{} (os error {})", std::strerror(err), err)};
}
IoError IoError::unexpected_eof() { return IoError{Kind::UnexpectedEof, 0, "failed to fill whole buffer"}; }
IoError IoError::write_zero() { return IoError{Kind::WriteZero, 0, "failed to write whole buffer"}; }
IoError IoError::other(std::string message) { return IoError{Kind::Other, 0, std::move(message)}; }

// Both cursor shortfalls share Kind::UnexpectedEnd and carry no position; only the message tells a
// fixed-width read that ran out from a counted byte run that ran out.
DecodeError DecodeError::unexpected_end() {
  return DecodeError{Kind::UnexpectedEnd, "failed to fill whole buffer", std::nullopt, {}};
}
DecodeError DecodeError::not_enough_bytes() {
  return DecodeError{Kind::UnexpectedEnd, "not enough bytes in reader", std::nullopt, {}};
}
// Only the stream's text is kept; its kind and os code are dropped. The StreamError kind set here
// is what display later reports as a write error.
DecodeError DecodeError::stream(const IoError& io) {
  return DecodeError{Kind::StreamError, io.description(), std::nullopt, {}};
}
DecodeError DecodeError::invalid_value(std::string message, uint64_t position) {
  return DecodeError{Kind::InvalidValue, std::move(message), position, {}};
}
DecodeError DecodeError::assertion(std::string message, uint64_t position) {
  return DecodeError{Kind::Assertion, std::move(message), position, {}};
}

// Entries are appended as the failure unwinds outward, so the innermost field's entry comes first.
// Returning *this lets callers chain entries.
DecodeError& DecodeError::add_context(std::string_view field, std::string_view type) {
  context.push_back(fmt::format("While parsing field '{}' in {}", field, type));
  return *this;
}

std::string DecodeError::description() const {
  std::string out = message;
  // The test is for presence, so position 0 still prints " at position 0". For example, position
  // 28 with two entries gives the message, then " at position 28", then each entry on its own line
  // after four spaces.
  if (position) out += fmt::format(" at position {}", *position);
  for (const auto& entry : context) {
    out += "\n    ";
    out += entry;
  }
  return out;
}

// Width 08 pads to eight digits and X makes them upper case: 0x1B becomes 0000001B.
std::string hex_id(uint32_t id) { return fmt::format("{:08X}", id); }

namespace {

// A path as text, with bytes that are not valid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

// Gathers the call operators of several lambdas into one visitor for std::visit; aggregate
// deduction builds it from the braced lambdas without naming their types.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

std::string DatError::display() const {
  return std::visit(
      Overloaded{
          [](const Io& e) { return fmt::format("IO error: {}", e.io.description()); },
          [](const BinRead& e) {
            // The writer's record failures share this variant; they are writes.
            if (e.cause.kind == DecodeError::Kind::StreamError)
              return fmt::format("Binary write error: {}", e.cause.description());
            // Every decode kind other than StreamError reads as a read error.
            return fmt::format("Binary read error: {}", e.cause.description());
          },
          [](const NotFound& e) { return fmt::format("File ID {} not found in provider", hex_id(e.file_id)); },
          [](const DuplicateId& e) { return fmt::format("Duplicate File ID {} detected", hex_id(e.file_id)); },
          [](const DuplicateNamespacedId& e) {
            return fmt::format("Duplicate namespaced file {}:{} detected", e.namespace_, hex_id(e.file_id));
          },
          [](const InvalidMagic& e) { return fmt::format("Invalid magic for format: {}", e.name); },
          [](const UnsupportedVersion& e) { return fmt::format("Unsupported version: {}", e.version); },
          [](const InvalidNamespace& e) { return fmt::format("Invalid namespace: {}", e.reason); },
          [](const Corruption& e) { return fmt::format("Corruption detected: {}", e.description); },
          [](const DecompressionFailed& e) {
            return fmt::format("Failed to recover compressed file {}", hex_id(e.file_id));
          },
          [](const PathError& e) {
            return fmt::format("Failed to open file at {}: {}", path_text(e.path), e.source.description());
          },
          [](const Other& e) { return fmt::format("Other error: {}", e.message); },
      },
      value_);
}

// Follows display alternative by alternative, but names the variant and shows string payloads in
// fmt's quoted debug form; doubled braces print literal braces.
std::string DatError::debug() const {
  return std::visit(
      Overloaded{
          [](const Io& e) { return fmt::format("Io({:?})", e.io.description()); },
          [](const BinRead& e) { return fmt::format("BinRead({:?})", e.cause.description()); },
          [](const NotFound& e) { return fmt::format("NotFound(0x{})", hex_id(e.file_id)); },
          [](const DuplicateId& e) { return fmt::format("DuplicateId(0x{})", hex_id(e.file_id)); },
          [](const DuplicateNamespacedId& e) {
            return fmt::format("DuplicateNamespacedId {{ namespace: {:?}, file_id: 0x{} }}", e.namespace_,
                               hex_id(e.file_id));
          },
          [](const InvalidMagic& e) { return fmt::format("InvalidMagic({:?})", e.name); },
          [](const UnsupportedVersion& e) { return fmt::format("UnsupportedVersion({})", e.version); },
          [](const InvalidNamespace& e) { return fmt::format("InvalidNamespace({:?})", e.reason); },
          [](const Corruption& e) { return fmt::format("Corruption({:?})", e.description); },
          [](const DecompressionFailed& e) { return fmt::format("DecompressionFailed(0x{})", hex_id(e.file_id)); },
          [](const PathError& e) {
            return fmt::format("PathError {{ path: {:?}, source: {:?} }}", path_text(e.path), e.source.description());
          },
          [](const Other& e) { return fmt::format("Other({:?})", e.message); },
      },
      value_);
}

}  // namespace kdr
