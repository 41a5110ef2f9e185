#pragma once
// One HTTP GET whose body is handed over chunk by chunk, on libcurl: the client behind model
// downloads. The caller sees the head of the final response first (after redirects) and decides
// whether the body is wanted; a stop request is honoured before each chunk and, while the server
// sends nothing, within about a second.
//
//     HttpClient client;
//     auto outcome = client.get(url, offset, {.on_head = ..., .on_chunk = ..., .should_stop = ...});
//
// Redirects are followed (at most 10) to https only; plain http is allowed only when the first
// address is http on a loopback host (the test server). TLS peers are verified. No time-outs.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/result.hpp"

namespace sorvi::managers {

struct ResponseHead {
    int status = 0;
    // Body length the response declares; none for a chunked or close-delimited body.
    std::optional<std::uint64_t> content_length;
    // Value of the Content-Range header, when there is one.
    std::optional<std::string> content_range;
};

enum class HeadDecision { Accept, Reject, Restart };

struct FetchCallbacks {
    // Once per request, when the final response's head has arrived. Accept: the body follows;
    // Reject and Restart end the request at once.
    std::function<HeadDecision(const ResponseHead&)> on_head;
    // Each body chunk in order; an error ends the request with that text.
    std::function<Status(std::span<const char>)> on_chunk;
    // Polled before each chunk and while waiting for data.
    std::function<bool()> should_stop;
    // After each read from the network (and about once a second while nothing arrives): what
    // on_chunk took so far may be written out in one go. An error ends the request with its text.
    std::function<Status()> between_reads;
};

enum class FetchEnd {
    Completed,  // the whole body was delivered
    Stopped,    // should_stop answered true
    Rejected,   // on_head rejected the response (head holds it)
    Restart,    // on_head asked for a restart
    Failed,     // request, stream or chunk-handler error (error holds its text)
};

struct FetchOutcome {
    FetchEnd end = FetchEnd::Failed;
    std::string error;
    std::optional<ResponseHead> head;
};

class HttpClient {
public:
    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // GET `url`, with "Range: bytes=<range_from>-" when range_from is set. Reuses the
    // connection of an earlier request of this client when it can.
    FetchOutcome get(const std::string& url, std::optional<std::uint64_t> range_from, const FetchCallbacks& callbacks);

    struct Transfer;

private:
    void* easy_;
};

// The first byte position of a Content-Range value "bytes <first>-<last>/<length>".
std::optional<std::uint64_t> content_range_start(const std::string& value);

}  // namespace sorvi::managers
