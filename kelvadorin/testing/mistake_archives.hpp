// The archives of the table of mistakes every front end answers alike
// (testing/mistakes/mistakes.json): each row names one of them, the key it
// asks for and what each front end must say.
//
// Threading: a plain function; call it from one thread per folder.
#pragma once

#include <filesystem>

namespace kdr::testing {

// Writes into `dir` (which must exist):
//   mistakes.kdr   a good archive with an integrity manifest: a texture
//                  (vuz/portal 0x06000001), a texture record too short to be
//                  one (0x06000002), a surface texture listing it
//                  (0x05000001), a table (0x0E000002), a cell (vuz/cell 0xA9B4FFFE);
//   tampered.kdr   the same, with the manifest's hash of 0x06000001 wrong,
//                  and a surface texture listing it (0x05000002);
//   damaged.kdr    a compressed payload that is no zstd frame (vuz/portal 0x01000001);
//   disordered.kdr two records whose file ids are swapped in the index;
//   truncated.kdr  mistakes.kdr cut short in its payloads.
// Returns false, after saying why on standard error, when a file cannot be written.
bool write_mistake_archives(const std::filesystem::path& dir);

}  // namespace kdr::testing
