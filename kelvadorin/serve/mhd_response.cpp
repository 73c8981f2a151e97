#include "kelvadorin/serve/mhd_response.hpp"

#include <algorithm>
#include <memory>

#include "kelvadorin/serve/entry_stream.hpp"
#include "kelvadorin/serve/mhd_library.hpp"

namespace kdr::serve {

namespace {

// Streams a stretch of an archive file; owns the slice (and so the file). A
// file cut short under it (truncated, or written over in place) ends the
// connection at once: the length promised cannot be kept.
struct SliceReader {
  FileSlice slice;
  std::shared_ptr<std::string> cut_because = std::make_shared<std::string>();
  static ssize_t read(void* cls, uint64_t pos, char* buf, size_t max) {
    auto* self = static_cast<SliceReader*>(cls);
    if (pos >= self->slice.length) return MHD_CONTENT_READER_END_OF_STREAM;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(max, self->slice.length - pos));
    if (!self->slice.owner->file->read_exact(buf, n, self->slice.offset + pos)) {
      *self->cut_because = self->slice.owner->name + ": the archive file could not be read at offset " +
                           std::to_string(self->slice.offset + pos) + " (changed or cut short while it was sent)";
      return MHD_CONTENT_READER_END_WITH_ERROR;
    }
    // Written over where it is, at the same size, the file reads on: looked
    // at after every block, so that an answer that goes out whole was read
    // before any change, and one read across a change is cut instead of
    // mixing two files' bytes.
    if (self->slice.owner->changed_in_place()) {
      *self->cut_because = self->slice.owner->name + ": the archive file was changed in place while it was sent";
      return MHD_CONTENT_READER_END_WITH_ERROR;
    }
    return static_cast<ssize_t>(n);
  }
  static void free(void* cls) { delete static_cast<SliceReader*>(cls); }
};

// Streams an entry's decoded bytes; owns the stream (and so the file).
struct StreamReader {
  static ssize_t read(void* cls, uint64_t pos, char* buf, size_t max) {
    auto* stream = static_cast<EntryStream*>(cls);
    if (pos >= stream->length()) return MHD_CONTENT_READER_END_OF_STREAM;
    const auto n = stream->read(std::span(buf, static_cast<size_t>(std::min<uint64_t>(max, stream->length() - pos))));
    if (!n || *n == 0) return MHD_CONTENT_READER_END_WITH_ERROR;
    return static_cast<ssize_t>(*n);
  }
  static void free(void* cls) { delete static_cast<EntryStream*>(cls); }
};

// Bodies from a file up to this size are read whole before the response is
// queued, which sends them with the headers in one call; larger ones are read
// as they are sent, a block at a time. Not by the kernel from the file to the
// socket: a file that ends early would leave the library waiting on a
// connection that can never be finished, where a short read here closes it.
constexpr uint64_t kReadWholeBytes = 64 * 1024;
constexpr size_t kBlockBytes = 64 * 1024;

// A response the library sends from bytes it shares with the cache: it
// holds its own reference, so the cache may drop them meanwhile.
MHD_Response* response_from(SharedText bytes) {
  auto* held = new SharedText(std::move(bytes));
  MHD_Response* response = mhd().MHD_create_response_from_buffer_with_free_callback_cls(
      (*held)->size(), const_cast<char*>((*held)->data()), [](void* cls) { delete static_cast<SharedText*>(cls); },
      held);
  if (!response) delete held;
  return response;
}

void add_headers(MHD_Response* response, const std::vector<std::pair<std::string, std::string>>& headers) {
  for (const auto& [name, value] : headers) mhd().MHD_add_response_header(response, name.c_str(), value.c_str());
}

// A shared answer as the library sends it, made once and queued on every
// connection that asks for it: the library counts its users, so a
// connection still sending it keeps it after the answer is dropped.
class PreparedResponse final : public SharedAnswer::Prepared {
 public:
  ~PreparedResponse() override {
    if (response_) mhd().MHD_destroy_response(response_);
  }
  void adopt(MHD_Response* response) { response_ = response; }
  MHD_Response* response() const { return response_; }

 private:
  MHD_Response* response_ = nullptr;
};

}  // namespace

MhdResponse make_mhd_response(Response& r) {
  MHD_Response* response = nullptr;
  std::shared_ptr<const std::string> cut_because;
  const uint64_t length = r.body_length();
  if (r.status == 304) {
    // An answer that has no body and no length: given a body of no bytes,
    // the library would state "Content-Length: 0", which a cache may take
    // for the length of what it holds. Of unknown length, with the
    // connection closed after it, it states none.
    response = mhd().MHD_create_response_from_callback(
        MHD_SIZE_UNKNOWN, 1024, [](void*, uint64_t, char*, size_t) -> ssize_t { return MHD_CONTENT_READER_END_OF_STREAM; },
        nullptr, nullptr);
    if (!response) return {};
    mhd().MHD_set_response_options(response, MHD_RF_HTTP_1_0_COMPATIBLE_STRICT, MHD_RO_END);
    add_headers(response, r.headers);
    return {response, true, 0, nullptr};
  }
  if (auto* answer = std::get_if<std::shared_ptr<const SharedAnswer>>(&r.body)) {
    const SharedAnswer& shared = **answer;
    if (const auto* prepared = shared.prepared())
      return {static_cast<const PreparedResponse*>(prepared)->response(), false, length, nullptr};
    // Its holder first: nothing that can throw comes between making the
    // library's response and handing it over.
    auto made = std::make_unique<PreparedResponse>();
    response = response_from(shared.bytes());
    if (!response) return {};
    made->adopt(response);
    add_headers(response, shared.headers());
    const auto* kept = shared.keep_prepared(std::move(made));
    return {static_cast<const PreparedResponse*>(kept)->response(), false, length, nullptr};
  }
  if (auto* text = std::get_if<std::string>(&r.body)) {
    auto* owned = new std::string(std::move(*text));
    response = mhd().MHD_create_response_from_buffer_with_free_callback_cls(
        owned->size(), owned->data(), [](void* cls) { delete static_cast<std::string*>(cls); }, owned);
    if (!response) delete owned;
  } else if (auto* shared = std::get_if<SharedText>(&r.body)) {
    response = response_from(std::move(*shared));
  } else if (auto* streamed = std::get_if<StreamedEntry>(&r.body)) {
    cut_because = streamed->cut_because;
    auto* stream = new EntryStream(std::move(*streamed));
    response = mhd().MHD_create_response_from_callback(stream->length(), 64 * 1024, &StreamReader::read, stream,
                                                 &StreamReader::free);
    if (!response) delete stream;
  } else {
    FileSlice& slice = std::get<FileSlice>(r.body);
    if (slice.length <= kReadWholeBytes) {
      auto* owned = new std::string(slice.length, '\0');
      if (!slice.owner->file->read_exact(owned->data(), owned->size(), slice.offset)) {
        delete owned;
        r = error_response(500, "the archive file could not be read");
        return make_mhd_response(r);
      }
      if (slice.owner->changed_in_place()) {
        delete owned;
        r = error_response(503, slice.owner->name + ": the archive file was changed in place while it was read; ask again once it is whole");
        r.add_header("Retry-After", "1");
        return make_mhd_response(r);
      }
      response = mhd().MHD_create_response_from_buffer_with_free_callback_cls(
          owned->size(), owned->data(), [](void* cls) { delete static_cast<std::string*>(cls); }, owned);
      if (!response) delete owned;
    } else {
      auto* reader = new SliceReader{std::move(slice)};
      cut_because = reader->cut_because;
      response = mhd().MHD_create_response_from_callback(reader->slice.length, kBlockBytes, &SliceReader::read, reader,
                                                   &SliceReader::free);
      if (!response) delete reader;
    }
  }
  if (!response) return {};
  add_headers(response, r.headers);
  return {response, true, length, std::move(cut_because)};
}

}  // namespace kdr::serve
