/*
 * Checks which URLs and bare hosts count as loopback, with near misses beside the accepted forms.
 */
#include <gtest/gtest.h>

#include "net/loopback.hpp"

namespace {

using sorvi::net::is_loopback_host;
using sorvi::net::is_loopback_url;

// Loopback is decided by the address, never by what a name starts with.
TEST(Loopback, DecidedByTheAddressNotTheNamesPrefix) {
    for (const char* url : {"http://127.0.0.1:8080/a", "http://localhost/a", "http://LOCALHOST:1/", "http://[::1]:9/a",
                            "https://127.1.2.3/", "http://127.255.255.255/", "http://[::ffff:127.0.0.1]/",
                            "http://user:pw@127.0.0.1/x"})
        EXPECT_TRUE(is_loopback_url(url)) << url;
    for (const char* url : {"http://127.evil.example/api", "http://127.0.0.1.evil.example/", "http://localhost.evil.example/",
                            "http://example.com/a", "https://huggingface.co/x", "http://128.0.0.1/", "http://[::2]/",
                            "http://[::ffff:10.0.0.1]/", "http://0.0.0.0/", "nonsense", ""})
        EXPECT_FALSE(is_loopback_url(url)) << url;
    for (const char* host : {"127.0.0.1", "[::1]", "::1", "localhost"}) EXPECT_TRUE(is_loopback_host(host)) << host;
    // Brackets are for IPv6 only, and a trailing space is not trimmed.
    for (const char* host : {"127.", "127.evil", "[127.0.0.1]", "", "[]", "127.0.0.1 "})
        EXPECT_FALSE(is_loopback_host(host)) << host;
}

}  // namespace
