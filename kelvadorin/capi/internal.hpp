// Shared pieces of the C interface's implementation: message slots that never
// throw, the mapping of library errors to status codes, and the guard that
// keeps every exception inside the library.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kelvadorin/capi/kelvadorin.h"
#include "kelvadorin/dat/error.hpp"
#include "kelvadorin/tools/error.hpp"

namespace kdr::capi {

inline constexpr const char* kOutOfMemory = "out of memory";
inline constexpr const char* kNullHandle = "no handle was given (NULL)";

// One message. Storing never throws: when the text cannot be copied, a fixed
// "out of memory" stands in, so the caller always gets some text.
class Message {
 public:
  void set(std::string_view text) noexcept {
    try {
      text_.assign(text);
      fixed_ = nullptr;
    } catch (...) {
      fixed_ = kOutOfMemory;
    }
  }
  const char* c_str() const noexcept { return fixed_ ? fixed_ : text_.c_str(); }

 private:
  std::string text_;
  const char* fixed_ = nullptr;
};

// One message per calling thread, for handles shared between threads. Slots
// are map nodes, which never move, so a thread's text stays put while other
// threads add their own slots. Threads are told apart by a number that is
// never reused, so a new thread never sees a finished thread's message.
class ThreadMessages {
 public:
  void set(std::string_view text) noexcept {
    Message* slot = nullptr;
    try {
      std::lock_guard lock(mutex_);
      slot = &slots_[thread_number()];
    } catch (...) {
      return;  // no room for a slot: the status code still tells the kind
    }
    slot->set(text);
  }
  const char* get() const noexcept {
    try {
      std::lock_guard lock(mutex_);
      auto it = slots_.find(thread_number());
      return it == slots_.end() ? "" : it->second.c_str();
    } catch (...) {
      return "";
    }
  }

 private:
  static unsigned long long thread_number() noexcept {
    static std::atomic<unsigned long long> next{1};
    thread_local const unsigned long long number = next.fetch_add(1, std::memory_order_relaxed);
    return number;
  }
  mutable std::mutex mutex_;
  std::unordered_map<unsigned long long, Message> slots_;
};

// The C status of a failure: one table, from the tools' error codes.
int status_of(ErrorCode code) noexcept;
int status_of(const DatError& error) noexcept;
int status_of(const ToolError& error) noexcept;

// The operating system's error number behind a library failure, 0 when
// there is none (a tools failure says its own: ToolError::os_code()).
using kdr::os_code_of;

// A failed call leaves in errno the operating system's error number behind
// it, or 0: callers tell a missing file from a refused one without reading
// the message.
inline int with_os_code(int status, int os_code) noexcept {
  errno = os_code;
  return status;
}

// A malloc'd copy for the caller to release with kdr_string_free; NULL when
// even that allocation fails.
inline char* copy_for_caller(std::string_view text) noexcept {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (!out) return nullptr;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

// Hands a message to a caller's `char** error` out-parameter (when given),
// freeing what an earlier message left there; for the calls that make a handle.
class OutParameterError {
 public:
  explicit OutParameterError(char** error) noexcept : error_(error) {
    if (error_) *error_ = nullptr;
  }
  void operator()(std::string_view message) const noexcept {
    if (!error_) return;
    std::free(*error_);
    *error_ = copy_for_caller(message);
  }

 private:
  char** error_;
};

// Runs `body` (returning a status), turning any exception into a status and
// a message handed to `record` (a noexcept callable taking a string_view).
template <class Record, class Body>
int guarded(Record&& record, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    record(kOutOfMemory);
    return with_os_code(KDR_ERR_NO_MEMORY, ENOMEM);
  } catch (const std::exception& e) {
    record(e.what());
    return with_os_code(KDR_ERR_OTHER, 0);
  } catch (...) {
    record("unexpected failure inside the library");
    return with_os_code(KDR_ERR_OTHER, 0);
  }
}

}  // namespace kdr::capi
