#pragma once
// Whether an address names this machine's loopback interface, decided by the address itself:
// an IPv4 literal in 127.0.0.0/8, the IPv6 loopback ::1 (also as an IPv4-mapped 127.x address),
// or the name "localhost", which resolves to loopback by definition. A name that merely starts
// with "127." or "localhost" ("127.evil.example", "localhost.evil.example") is not loopback.
// Used wherever plain http or a secret is allowed only towards this machine:
//
//     if (!net::is_loopback_url(url) && scheme == "http") refuse...
#include <sys/socket.h>

#include <string>
#include <string_view>

namespace sorvi::net {

// `host` as a URL carries it: "127.0.0.1", "localhost", "[::1]" or "::1"; case-insensitive.
bool is_loopback_host(std::string_view host);

// The host of `url` (parsed as libcurl parses it) is loopback; false for a text that is no URL.
bool is_loopback_url(const std::string& url);

// A resolved socket address (IPv4 or IPv6) is loopback; false for any other family.
bool is_loopback_address(const sockaddr& address);

}  // namespace sorvi::net
