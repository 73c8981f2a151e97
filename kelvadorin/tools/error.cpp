/*
 * Gives each tool failure and each data library error a code, an errno and a message. settle(),
 * run by both ToolError constructors, formats the message with a visitor, takes the code from
 * variant_code, and copies errno from an Io failure or from a DatRead's library error.
 * error_code_of and os_code_of test a DatError's alternatives in order, and the first match wins.
 * DatRead hands its cause to them, so a failed record read keeps its cause's kind.
 */
#include "kelvadorin/tools/error.hpp"

#include <cerrno>

namespace kdr {

namespace {
// Inherits each lambda and exposes all their call operators, so std::visit calls the lambda whose
// parameter matches the held alternative.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// The code a failure made from `value` has.
ErrorCode variant_code(const ToolError::Value& value) {
  using E = ToolError;
  // Every alternative of Value needs a lambda here, or the visit does not compile.
  return std::visit(Overloaded{
                        [](const E::DatOpen&) { return ErrorCode::Io; },
                        [](const E::DatRead& e) { return error_code_of(e.source); },
                        [](const E::KdrWrite&) { return ErrorCode::Io; },
                        [](const E::Io& e) {
                          // A stream that ends early means truncated input, so it counts as
                          // Corruption rather than as an I/O fault.
                          return e.io.kind == IoError::Kind::UnexpectedEof ? ErrorCode::Corruption : ErrorCode::Io;
                        },
                        [](const E::ProgressStyle&) { return ErrorCode::InvalidArgument; },
                        [](const E::Validation&) { return ErrorCode::InvalidArgument; },
                        [](const E::AssetDerivation&) { return ErrorCode::Corruption; },
                    },
                    value);
}

}  // namespace

void ToolError::settle() {
  message_ = std::visit(
      Overloaded{
          [](const DatOpen& e) { return fmt::format("cannot open game data file {}: {}", e.path.string(), e.message); },
          [](const DatRead& e) {
            // The id is written as 0x followed by hex_id, then the library error's own text.
            return fmt::format("cannot read record 0x{}: {}", hex_id(e.id), e.source.display());
          },
          [](const KdrWrite& e) { return fmt::format("cannot write archive {}: {}", e.path.string(), e.message); },
          [](const Io& e) { return e.io.description(); },
          [](const ProgressStyle& e) { return fmt::format("progress display: {}", e.message); },
          [](const Validation& e) { return e.message; },
          [](const AssetDerivation& e) { return e.message; },
      },
      value_);
  // coded() runs after this and overwrites code_ and os_code_, so its values win over the
  // variant's.
  code_ = variant_code(value_);
  // Only Io and DatRead carry an errno; every other variant keeps the default 0.
  if (const auto* io = get_if<Io>()) os_code_ = io->io.os_code;
  if (const auto* read = get_if<DatRead>()) os_code_ = os_code_of(read->source);
}

std::string_view error_code_name(ErrorCode code) {
  switch (code) {
    case ErrorCode::NotFound: return "not found";
    case ErrorCode::InvalidArgument: return "invalid argument";
    case ErrorCode::InvalidNamespace: return "invalid namespace";
    case ErrorCode::Corruption: return "corruption";
    case ErrorCode::Io: return "input/output error";
    case ErrorCode::Unsupported: return "unsupported";
    case ErrorCode::TooLarge: return "too large";
    case ErrorCode::Duplicate: return "duplicate";
    case ErrorCode::OutOfMemory: return "out of memory";
    case ErrorCode::Cancelled: return "cancelled";
    // Other breaks instead of returning, so it shares the fallback with any value outside the
    // enumerators.
    case ErrorCode::Other: break;
  }
  return "other error";
}

ErrorCode error_code_of(const DatError& error) {
  using E = DatError;
  if (error.is<E::NotFound>()) return ErrorCode::NotFound;
  if (error.is<E::InvalidNamespace>()) return ErrorCode::InvalidNamespace;
  if (error.is<E::DuplicateId>() || error.is<E::DuplicateNamespacedId>()) return ErrorCode::Duplicate;
  if (error.is<E::PathError>()) return ErrorCode::Io;
  // A file that ends before its own structure does is malformed, not an I/O
  // fault; memory the reader could not have is neither.
  if (const auto* io = error.get_if<E::Io>()) {
    if (io->io.os_code == ENOMEM) return ErrorCode::OutOfMemory;
    return io->io.kind == IoError::Kind::UnexpectedEof ? ErrorCode::Corruption : ErrorCode::Io;
  }
  // The record layer also reports failed writes, as stream errors.
  if (const auto* bin = error.get_if<E::BinRead>())
    return bin->cause.kind == DecodeError::Kind::StreamError ? ErrorCode::Io : ErrorCode::Corruption;
  if (error.is<E::InvalidMagic>() || error.is<E::UnsupportedVersion>() || error.is<E::Corruption>() ||
      error.is<E::DecompressionFailed>())
    return ErrorCode::Corruption;
  // Any alternative not tested above ends up here.
  return ErrorCode::Other;
}

int os_code_of(const DatError& error) {
  if (const auto* path = error.get_if<DatError::PathError>()) return path->source.os_code;
  if (const auto* io = error.get_if<DatError::Io>()) return io->io.os_code;
  // A stream error carries no errno field to read here, so EIO is reported in its place.
  if (const auto* bin = error.get_if<DatError::BinRead>())
    return bin->cause.kind == DecodeError::Kind::StreamError ? EIO : 0;
  // 0 means that no errno is known.
  return 0;
}

}  // namespace kdr
