// The one step every answer passes on its way out, as a static server's
// output filter: an answer that carries an entity tag is answered as the
// request's conditions and range ask (304 when If-None-Match holds the tag,
// 206 for one satisfiable range unless If-Range names another, 416 for a
// range past the end); an answer without a tag goes out as it is. A HEAD
// request is answered as its GET, and the transport leaves the body out.
//
// Threading: a pure function of its arguments; safe from any thread.
#pragma once

#include "kelvadorin/serve/response.hpp"

namespace kdr::serve {

// `answer` as `request` asks for it. A kept answer goes on whole, untouched,
// unless the request is conditional or asks for a range.
Response honour_conditions(const Request& request, Response answer);

}  // namespace kdr::serve
