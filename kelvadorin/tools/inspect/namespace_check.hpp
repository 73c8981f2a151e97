// The one answer to a namespace an archive does not hold, for every front
// end: the command, serve, the C interface (and so Python), and the entry
// lookup that all of them go through.
//
// Threading: stateless functions reading through the reader only.
#pragma once

#include <span>
#include <string_view>

#include "kelvadorin/dat/archive/reader.hpp"
#include "kelvadorin/tools/error.hpp"

namespace kdr {

// Fails unless the archive holds namespace `label`, the one wording of a
// missing namespace for every front end (NotFound):
//   "namespace 'vuz/portl' is not in world.kdr; it holds vuz/cell, vuz/portal"
// ("it holds no namespace" for an empty archive), naming the archive as
// `archive_name`; a label that breaks the label rules is InvalidNamespace in
// the library's words.
ToolResult<void> require_namespace(const KdrReader& reader, std::string_view label,
                                   std::string_view archive_name = "the archive");

// As above, for a command reading several archives: fails unless at least
// one holds `label`, naming them all and every namespace they hold:
//   "namespace 'vuz/portl' is not in old.kdr or new.kdr; they hold vuz/cell, vuz/portal"
struct NamedArchive {
  const KdrReader& reader;
  std::string_view name;
};
ToolResult<void> require_namespace(std::span<const NamedArchive> archives, std::string_view label);

}  // namespace kdr
