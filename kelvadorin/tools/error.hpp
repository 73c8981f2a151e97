// The tool operations' error: a code that says what kind of failure it is, a
// message and an errno, so that every front end (the command's exit status,
// serve's HTTP status, the C status, the Python exception class) maps
// failures in one table instead of reading the text or the variant.
//
// Threading: plain values; any number of threads may read one at once, a
// change needs exclusive access.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kelvadorin/dat/error.hpp"

namespace kdr {

// What kind of failure an error is, for a front end to translate.
enum class ErrorCode {
  NotFound,          // the asked-for entry, namespace, archive or file is not there
  InvalidArgument,   // what the caller asked for is malformed or not allowed
  InvalidNamespace,  // a namespace label breaks the label rules
  Corruption,        // the input is not a valid archive or record, or is damaged
  Io,                // reading or writing failed; os_code() holds errno when known
  Unsupported,       // well-formed but not something this operation handles (a texture that is not a picture)
  TooLarge,          // more than a stated budget allows (a picture over the pixel budget)
  Duplicate,         // an entry given twice
  OutOfMemory,
  Cancelled,         // the caller asked the run to stop
  Other,
};

// "not found", "invalid argument", ...: the code in words, for logs and tests.
std::string_view error_code_name(ErrorCode code);

// The code of a data library error, and its errno when it carries one.
ErrorCode error_code_of(const DatError& error);
int os_code_of(const DatError& error);

// A failure is a code, a message and the system's error number, settled
// when it is made: front ends translate the code and print the message, and
// never look at how it was made. It is made from one of the variants below
// (each with the text it carries, shown as its message) or from a code and a
// message (coded, from_dat); the variant it was made from stays readable for
// the operations whose contracts name it.
class ToolError {
 public:
  struct DatOpen { std::filesystem::path path; std::string message; };
  struct DatRead { uint32_t id; DatError source; };
  struct KdrWrite { std::filesystem::path path; std::string message; };
  struct Io { IoError io; };
  struct ProgressStyle { std::string message; };
  struct Validation { std::string message; };
  struct AssetDerivation { std::string message; };
  using Value = std::variant<DatOpen, DatRead, KdrWrite, Io, ProgressStyle, Validation, AssetDerivation>;

  // The variant's code, errno and message (see code()).
  template <class V>
    requires std::is_constructible_v<Value, V&&>
  ToolError(V&& v) : value_(std::forward<V>(v)) {  // NOLINT: variants convert implicitly
    settle();
  }
  ToolError(IoError io) : value_(Io{std::move(io)}) { settle(); }  // NOLINT

  static ToolError validation(std::string m) { return Validation{std::move(m)}; }
  static ToolError asset_derivation(std::string m) { return AssetDerivation{std::move(m)}; }
  // A message with the code it stands for (made as Validation, whose text it is).
  static ToolError coded(ErrorCode code, std::string message, int os_code = 0) {
    ToolError e(Validation{std::move(message)});
    e.code_ = code;
    e.os_code_ = os_code;
    return e;
  }
  // A library failure worded for the caller: `message` is what the user sees,
  // the code and errno are the library error's, read from it here once.
  static ToolError from_dat(const DatError& cause, std::string message) {
    return coded(error_code_of(cause), std::move(message), os_code_of(cause));
  }
  // The same failure said after `context` ("world.kdr: " and the message),
  // with its code and errno.
  ToolError prefixed(std::string_view context) const {
    return coded(code_, std::string(context) + ": " + message_, os_code_);
  }

  // How the failure was made, for the operations whose contracts name a
  // variant; a front end goes by code(), display() and os_code().
  const Value& value() const { return value_; }
  template <class V>
  bool is() const { return std::holds_alternative<V>(value_); }
  template <class V>
  const V* get_if() const { return std::get_if<V>(&value_); }

  // The text a user sees after "kdr: error: ".
  const std::string& display() const { return message_; }

  // The kind of failure: the one given to coded(), else the variant's own
  // (DatRead takes its library error's; Io and file failures are Io, or
  // Corruption for a file that ends early; Validation and ProgressStyle are
  // an invalid argument; AssetDerivation is Corruption).
  ErrorCode code() const { return code_; }
  // errno behind the failure, 0 when none is known.
  int os_code() const { return os_code_; }

 private:
  // Reads the code, errno and message off the variant.
  void settle();

  Value value_;
  ErrorCode code_ = ErrorCode::Other;
  int os_code_ = 0;
  std::string message_;
};

template <class T>
using ToolResult = std::expected<T, ToolError>;

}  // namespace kdr

template <>
struct fmt::formatter<kdr::ToolError> : fmt::formatter<std::string_view> {
  auto format(const kdr::ToolError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
