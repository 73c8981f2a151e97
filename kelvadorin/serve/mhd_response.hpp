// A Response as the HTTP library sends it: text and shared bytes without a
// copy, a small stretch of an archive file read whole, a larger one read a
// block at a time as it is sent (a short read closes the connection), and a
// kept resource's answer made into the library's form once and queued on
// every connection that asks for it.
//
// Threading: make_mhd_response() runs on any server thread at once; a
// shared answer's library form is made by whichever thread sends it first.
#pragma once

#include <string>

#include <memory>

#include <microhttpd.h>

#include "kelvadorin/serve/response.hpp"

namespace kdr::serve {

// The library's response, and whether this request owns it (a shared
// answer's is queued, never destroyed, by a request).
struct MhdResponse {
  MHD_Response* response = nullptr;
  bool owned = true;
  uint64_t body_length = 0;  // of the answer as made, for the log
  // Set when the answer is cut short on the server's side, to why (for the
  // log); empty until then.
  std::shared_ptr<const std::string> cut_because;
};

// `r` made into the library's response; a null response when the library
// cannot make one. A stretch of a file that cannot be read turns `r` into a
// 500 answer, made and sent instead (queue it with `r.status` as it is after
// this call).
MhdResponse make_mhd_response(Response& r);

}  // namespace kdr::serve
