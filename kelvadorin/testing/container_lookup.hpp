// Looking one record of a container file up by its id, for tests that check
// a particular record; the conversion itself reads records in directory order.
#pragma once

#include <cstdint>

#include "kelvadorin/tools/input/container_file.hpp"

namespace kdr::testing {

// The bytes of record `id`; DatRead with NotFound when the directory lacks it.
ToolResult<Bytes> find_record(const ContainerFile& file, uint32_t id);

}  // namespace kdr::testing
