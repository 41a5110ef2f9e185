#pragma once
// Small texts of the engine's log lines: rates and addresses.
#include <string>
#include <string_view>

namespace kestrowave {

// A rate the way the engine's lines print it: the shortest text that reads back exactly, a whole
// number keeping one decimal zero ("44100.0", "22050.5").
std::string format_rate(double rate);

// `text` with the password of any "user:password@" part replaced, so addresses can be logged.
std::string redact_credentials(std::string_view text);

}  // namespace kestrowave
