// The C interface's writing side.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "kelvadorin/capi/internal.hpp"
#include "kelvadorin/dat/archive/writer.hpp"
#include "kelvadorin/tools/run/archive_output.hpp"

using namespace kdr::capi;

struct kdr_writer {
  enum class State { Open, Finished, Abandoned };

  // The archive is written to a temporary beside its file and put in place
  // by finish; until then the file at the path is left as it was.
  std::optional<kdr::ArchiveOutput> output;
  std::filesystem::path path;
  State state = State::Open;
  Message error;

  int fail(int status, std::string_view message, int os_code = 0) noexcept {
    error.set(message);
    return with_os_code(status, os_code);
  }
  template <class Body>
  int run(Body&& body) noexcept {
    return guarded([this](std::string_view m) noexcept { error.set(m); }, std::forward<Body>(body));
  }
  // KDR_OK while the writer takes calls, else KDR_ERR_STATE with a message
  // naming the refused function. Formats into a fixed buffer: never throws.
  int refuse_unless_open(const char* function) noexcept {
    if (state == State::Open) return KDR_OK;
    char text[128];
    std::snprintf(text, sizeof text, "%s: the writer was already %s", function,
                  state == State::Finished ? "finished" : "abandoned");
    return fail(KDR_ERR_STATE, text);
  }
};

namespace {

int create_writer(const char* function, const char* path, unsigned threads, kdr_writer** out, char** error) noexcept {
  if (out) *out = nullptr;
  const OutParameterError report(error);
  return guarded(report, [&]() -> int {
    if (!path || !out) {
      report(fmt::format("{}: {} is NULL", function, !path ? "path" : "out"));
      return KDR_ERR_INVALID_ARGUMENT;
    }
    auto handle = std::make_unique<kdr_writer>();
    handle->path = path;
    auto output = kdr::ArchiveOutput::create(handle->path, kdr::WriterOptions{.threads = threads});
    if (!output) {
      report(output.error().display());
      return with_os_code(status_of(output.error()), output.error().os_code());
    }
    handle->output.emplace(std::move(*output));
    *out = handle.release();
    return KDR_OK;
  });
}

}  // namespace

extern "C" {

unsigned kdr_max_threads() noexcept { return kdr::WriterOptions::MAX_THREADS; }

int kdr_writer_create(const char* path, kdr_writer** out, char** error) noexcept {
  return create_writer("kdr_writer_create", path, 1, out, error);
}

int kdr_writer_create_threaded(const char* path, unsigned threads, kdr_writer** out, char** error) noexcept {
  return create_writer("kdr_writer_create_threaded", path, threads, out, error);
}

int kdr_writer_add(kdr_writer* writer, const char* namespace_label, uint32_t file_id, uint32_t type_id,
                   const void* data, size_t size) noexcept {
  if (!writer) return KDR_ERR_INVALID_ARGUMENT;
  if (!namespace_label) return writer->fail(KDR_ERR_INVALID_ARGUMENT, "kdr_writer_add: namespace_label is NULL");
  if (!data && size != 0) return writer->fail(KDR_ERR_INVALID_ARGUMENT, "kdr_writer_add: data is NULL but size is not 0");
  if (int refused = writer->refuse_unless_open("kdr_writer_add")) return refused;
  return writer->run([&]() -> int {
    // Allocated before the caller's bytes are touched: a size no allocator
    // can satisfy fails here, as KDR_ERR_NO_MEMORY.
    kdr::Bytes bytes(size);
    if (size != 0) std::memcpy(bytes.data(), data, size);
    auto added = writer->output->writer().add(namespace_label, file_id, type_id, std::move(bytes));
    if (!added) {
      const auto& e = added.error();
      // These two name the resource already.
      const bool named = e.is<kdr::DatError::InvalidNamespace>() || e.is<kdr::DatError::DuplicateNamespacedId>();
      return writer->fail(status_of(e),
                          named ? e.display()
                                : fmt::format("cannot add {}:0x{}: {}", namespace_label, kdr::hex_id(file_id),
                                              e.display()),
                          os_code_of(e));
    }
    return KDR_OK;
  });
}

int kdr_writer_finish(kdr_writer* writer) noexcept {
  if (!writer) return KDR_ERR_INVALID_ARGUMENT;
  if (int refused = writer->refuse_unless_open("kdr_writer_finish")) return refused;
  writer->state = kdr_writer::State::Finished;
  return writer->run([&]() -> int {
    kdr::ArchiveOutput output = std::move(*writer->output);
    writer->output.reset();
    // A failure removes the temporary; the file at the path stays as it was.
    auto done = std::move(output).finish();
    if (done) return KDR_OK;
    return writer->fail(status_of(done.error()), done.error().display(),
                        done.error().os_code());
  });
}

int kdr_writer_abandon(kdr_writer* writer) noexcept {
  if (!writer) return KDR_ERR_INVALID_ARGUMENT;
  if (int refused = writer->refuse_unless_open("kdr_writer_abandon")) return refused;
  writer->state = kdr_writer::State::Abandoned;
  writer->output.reset();  // releases the writer and removes the temporary
  return KDR_OK;
}

const char* kdr_writer_last_error(const kdr_writer* writer) noexcept {
  return writer ? writer->error.c_str() : kNullHandle;
}

void kdr_writer_free(kdr_writer* writer) noexcept {
  if (!writer) return;
  if (writer->state == kdr_writer::State::Open) (void)kdr_writer_abandon(writer);
  delete writer;
}

}  // extern "C"
