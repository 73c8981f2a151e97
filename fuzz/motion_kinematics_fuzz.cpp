// MotionKinematics::read on arbitrary bytes: never crashes, and whatever it
// decodes writes out in a canonical form that reads back and writes again to
// the same bytes.

#include "kelvadorin/dat/file_type/motion_kinematics.hpp"
#include "kelvadorin/testing/fuzz_check.hpp"

namespace {

kdr::Bytes write_or_abort(const kdr::MotionKinematics& mk) {
  kdr::MemorySink sink;
  FUZZ_CHECK(mk.write(sink), "a decoded asset writes to memory");
  return sink.take();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kdr::ByteCursor input(kdr::ByteView(reinterpret_cast<const std::byte*>(data), size));
  auto first = kdr::MotionKinematics::read(input);
  if (!first) return 0;
  FUZZ_CHECK(input.position() <= size, "reading stops inside the input");
  kdr::Bytes written = write_or_abort(*first);
  kdr::ByteCursor again(written);
  auto second = kdr::MotionKinematics::read(again);
  FUZZ_CHECK(second, "a written asset reads back");
  FUZZ_CHECK(again.position() == written.size(), "reading a written asset takes all of it");
  FUZZ_CHECK(write_or_abort(*second) == written, "writing again gives the same bytes");
  return 0;
}
