#include "net/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include <curl/curl.h>

namespace sorvi::net {

bool is_loopback_host(std::string_view host) {
    // Brackets hold an IPv6 address only.
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    if (host.empty() || host.size() > INET6_ADDRSTRLEN) return false;
    const std::string text(host);
    in6_addr v6{};
    if (bracketed || text.find(':') != std::string::npos) {
        if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        // ::ffff:127.x.y.z reaches the IPv4 loopback.
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "localhost" || lower == "localhost.") return true;

    in_addr v4{};
    return inet_pton(AF_INET, text.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

bool is_loopback_url(const std::string& url) {
    CURLU* handle = curl_url();
    if (!handle) return false;
    bool loopback = false;
    char* host = nullptr;
    if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK && host)
        loopback = is_loopback_host(host);
    curl_free(host);
    curl_url_cleanup(handle);
    return loopback;
}

}  // namespace sorvi::net
