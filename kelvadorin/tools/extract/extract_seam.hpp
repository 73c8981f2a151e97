// A switch for tests: extraction writes each file unnamed and links it in
// when done, where the file system allows, and through a named temporary
// renamed into place elsewhere. Tests turn the first off to check the
// second on any machine. Not for use outside tests; set it while no
// extraction runs.
#pragma once

namespace kdr {

void set_named_temporaries_only(bool on);
bool named_temporaries_only();

}  // namespace kdr
