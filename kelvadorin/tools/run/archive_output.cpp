/*
 * Joins an archive writer to an atomic output. create checks the path, opens the temporary and
 * starts the writer on its sink. finish closes the writer and then commits the temporary over the
 * target. Each step's failure is reported naming the target.
 */
#include "kelvadorin/tools/run/archive_output.hpp"

#include "kelvadorin/dat/internal/propagate.hpp"
#include "kelvadorin/tools/run/archive_writer.hpp"

namespace kdr {

ToolResult<ArchiveOutput> ArchiveOutput::create(const std::filesystem::path& path, WriterOptions options,
                                                FileSystem& fs) {
  KDR_ASSIGN_OR_RETURN(const std::filesystem::path target, check_output_path(path, {}, ARCHIVE_OUTPUT));
  KDR_ASSIGN_OR_RETURN(AtomicOutput output, AtomicOutput::begin(target, fs));
  auto writer = start_archive_writer(output.sink(), options);
  if (!writer) return std::unexpected(ToolError(ToolError::KdrWrite{target, writer.error().display()}));
  return ArchiveOutput(std::move(output), std::move(*writer));
}

ToolResult<void> ArchiveOutput::finish() && {
  // Taken out of the object, so that a failure removes the temporary here.
  AtomicOutput output = std::move(output_);
  KdrStreamWriter writer = std::move(*writer_);
  writer_.reset();
  // The writer must finish first, writing its index, because commit puts the temporary in place as
  // it stands.
  if (auto done = std::move(writer).finish(); !done)
    return std::unexpected(ToolError(ToolError::KdrWrite{output.target(), done.error().display()}));
  return output.commit();
}

}  // namespace kdr
