#pragma once
// Standard reason phrases of HTTP status codes, for error texts such as "HTTP 404 Not Found".
#include <string_view>

namespace sorvi::http {

// The standard phrase of `status` ("Not Found" for 404), or "<unknown status code>" for a code
// that has none.
std::string_view reason_phrase(int status);

// "<status> <phrase>", for example "416 Range Not Satisfiable".
std::string status_text(int status);

}  // namespace sorvi::http
