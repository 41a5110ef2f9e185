/*
 * Decides whether a host, URL or socket address points to this machine's loopback interface,
 * without any name lookup. The URL check lets libcurl extract the host and passes it to the host
 * check, which parses literals with inet_pton; parsed literals and socket addresses meet in the
 * same two IPv4 and IPv6 tests. What cannot be parsed counts as not loopback.
 */
#include "net/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include <curl/curl.h>

namespace sorvi::net {

namespace {

bool is_loopback_v4(const in_addr& address) { return (ntohl(address.s_addr) >> 24) == 127; }

// ::1, and ::ffff:127.x.y.z, which reaches the IPv4 loopback.
bool is_loopback_v6(const in6_addr& address) {
    return IN6_IS_ADDR_LOOPBACK(&address) || (IN6_IS_ADDR_V4MAPPED(&address) && address.s6_addr[12] == 127);
}

}  // namespace

bool is_loopback_host(std::string_view host) {
    // Brackets hold an IPv6 address only.
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    if (host.empty() || host.size() > INET6_ADDRSTRLEN) return false;
    const std::string text(host);
    in6_addr v6{};
    if (bracketed || text.find(':') != std::string::npos) {
        return inet_pton(AF_INET6, text.c_str(), &v6) == 1 && is_loopback_v6(v6);
    }
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "localhost" || lower == "localhost.") return true;

    in_addr v4{};
    return inet_pton(AF_INET, text.c_str(), &v4) == 1 && is_loopback_v4(v4);
}

bool is_loopback_url(const std::string& url) {
    CURLU* handle = curl_url();
    if (!handle) return false;
    bool loopback = false;
    char* host = nullptr;
    // libcurl splits off user name, port and path, so a "localhost" in the user name part does not
    // count as the host.
    if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK && host)
        loopback = is_loopback_host(host);
    // The host string is a separate allocation owned by the caller, so it is freed apart from the
    // handle and after its last use.
    curl_free(host);
    curl_url_cleanup(handle);
    return loopback;
}

bool is_loopback_address(const sockaddr& address) {
    // sa_family tells which full structure lies behind the reference; the caller must pass storage
    // that really holds it.
    if (address.sa_family == AF_INET) return is_loopback_v4(reinterpret_cast<const sockaddr_in&>(address).sin_addr);
    if (address.sa_family == AF_INET6)
        return is_loopback_v6(reinterpret_cast<const sockaddr_in6&>(address).sin6_addr);
    return false;
}

}  // namespace sorvi::net
