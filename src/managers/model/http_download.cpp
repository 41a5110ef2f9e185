/*
 * Runs one blocking GET on a libcurl handle that is kept between requests. HttpClient::get sets
 * the options and calls curl_easy_perform, which reports back into a Transfer on the stack: header
 * lines build the response head, on_head judges it, and body chunks and progress ticks follow. A
 * callback can end the transfer only by its return value, so the real reason is stored in
 * Transfer, and get turns it into a FetchOutcome afterwards. The handle has no lock, so one client
 * serves one request at a time.
 */
#include "managers/model/http_download.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>
#include <string_view>

#include <curl/curl.h>
#include <fmt/format.h>

#include "net/loopback.hpp"

namespace sorvi::managers {

namespace {

// Large reads keep the per-chunk work (a write and a clock read) small against the transfer.
constexpr long kBufferSize = 512 * 1024;
constexpr long kMaxRedirects = 10;

// call_once makes clients constructed at the same moment on several threads wait for a single
// global initialisation.
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// isspace covers CR and LF, so this also removes a header line's ending. The result points into
// the argument's storage. The casts matter because isspace is undefined for negative char values.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Header names are case-insensitive, and HTTP/2 sends them in lower case.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The whole text must be one decimal number: "12a", "-1", an empty string and a value beyond 64
// bits give none rather than a partial result.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
    s = trim(s);
    if (s.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::uint64_t> content_range_start(const std::string& value) {
    std::string_view v = trim(value);
    if (v.size() < 6 || !iequals(v.substr(0, 6), "bytes ")) return std::nullopt;
    v.remove_prefix(6);
    const auto dash = v.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    return parse_u64(v.substr(0, dash));
}

// State of one request, reached from libcurl's callbacks.
struct HttpClient::Transfer {
    Transfer(const FetchCallbacks& c, CURL* e) : callbacks(c), easy(e) {}

    // Held by reference: the callbacks have to outlive the request, which they do because get
    // blocks until it is over.
    const FetchCallbacks& callbacks;
    CURL* easy;
    // Head of the response being received; reset at each status line (redirects, 1xx).
    ResponseHead head;
    bool has_location = false;
    bool has_transfer_encoding = false;
    // Set only for the final response. Until then on_write refuses data, on_progress leaves
    // between_reads alone, and get does not look at the decision.
    bool head_done = false;
    HeadDecision decision = HeadDecision::Accept;
    // Stays true once set, so a stop is reported as such even if should_stop would answer
    // differently later.
    bool stopped = false;
    std::optional<std::string> chunk_error;

    // The head is complete at the blank line of a response that is not a followed redirect.
    bool finish_head() {
        // An interim 1xx response is followed by another status line, so on_head is not asked yet.
        if (head.status / 100 == 1) return true;
        // libcurl follows this response itself and delivers the next head. A 304, or a 3xx without
        // Location, is final and goes to on_head.
        if (head.status / 100 == 3 && head.status != 304 && has_location) return true;
        // With a transfer encoding, Content-Length does not give the body's length, so it must not
        // reach the caller as a total.
        if (has_transfer_encoding) head.content_length.reset();
        head_done = true;
        decision = callbacks.on_head ? callbacks.on_head(head) : HeadDecision::Accept;
        // False makes on_header return 0, which ends the request before any body is taken.
        return decision == HeadDecision::Accept;
    }

    bool header_line(std::string_view line) {
        // Starting afresh keeps a redirect's Content-Length or Location from being read as part of
        // the next response.
        if (line.starts_with("HTTP/")) {
            head = ResponseHead{};
            has_location = has_transfer_encoding = false;
            const auto space = line.find(' ');
            if (space != std::string_view::npos) {
                // In "HTTP/1.1 206 Partial Content" the first space is at index 8, and the three
                // characters after it give 206. An unreadable code becomes 0.
                auto code = line.substr(space + 1, 3);
                head.status = static_cast<int>(parse_u64(code).value_or(0));
            }
            return true;
        }
        // libcurl passes lines with their ending, so the blank line that closes a head arrives as
        // CR LF.
        if (trim(line).empty()) return finish_head();
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return true;
        const auto name = trim(line.substr(0, colon));
        const auto value = trim(line.substr(colon + 1));
        if (iequals(name, "Content-Length"))
            head.content_length = parse_u64(value);
        else if (iequals(name, "Content-Range"))
            head.content_range = std::string(value);
        else if (iequals(name, "Location"))
            has_location = true;
        else if (iequals(name, "Transfer-Encoding"))
            has_transfer_encoding = true;
        return true;
    }

    bool stop_requested() {
        if (!stopped && callbacks.should_stop && callbacks.should_stop()) stopped = true;
        return stopped;
    }

    // libcurl takes any count other than the one it passed in as an error and aborts the transfer.
    static size_t on_header(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Transfer*>(user);
        const size_t length = size * count;
        return self->header_line(std::string_view(data, length)) ? length : 0;
    }

    static size_t on_write(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Transfer*>(user);
        const size_t length = size * count;
        if (!self->head_done || self->decision != HeadDecision::Accept) return 0;
        if (self->stop_requested()) return 0;  // the chunk in hand is not written
        if (self->callbacks.on_chunk) {
            if (auto written = self->callbacks.on_chunk(std::span<const char>(data, length)); !written) {
                // libcurl would report only a generic write error; the handler's own text is kept
                // for the outcome.
                self->chunk_error = written.error();
                return 0;
            }
        }
        return length;
    }

    // A non-zero return aborts the transfer. libcurl also calls this while no data arrives, which
    // is how a stop gets through to a silent server's request.
    static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto* self = static_cast<Transfer*>(user);
        if (self->stop_requested()) return 1;
        if (self->head_done && self->decision == HeadDecision::Accept && self->callbacks.between_reads) {
            if (auto flushed = self->callbacks.between_reads(); !flushed) {
                self->chunk_error = flushed.error();
                return 1;
            }
        }
        return 0;
    }
};

HttpClient::HttpClient() {
    init_curl_once();
    // May give null; the constructor does not report it, and get answers with an error instead.
    easy_ = curl_easy_init();
}

HttpClient::~HttpClient() {
    if (easy_) curl_easy_cleanup(static_cast<CURL*>(easy_));
}

FetchOutcome HttpClient::get(const std::string& url, std::optional<std::uint64_t> range_from,
                             const FetchCallbacks& callbacks) {
    FetchOutcome outcome;
    CURL* easy = static_cast<CURL*>(easy_);
    if (!easy) {
        outcome.error = "Failed to create the HTTP client";
        return outcome;
    }
    curl_easy_reset(easy);  // keeps the connection cache, drops the previous request's options

    Transfer transfer(callbacks, easy);
    char error_buffer[CURL_ERROR_SIZE] = {};
    const char* protocols = net::is_loopback_url(url) ? "http,https" : "https";
    const std::string range = range_from ? fmt::format("{}-", *range_from) : std::string();

    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // Without this, libcurl may use signals for its own time-outs, which does not suit a process
    // with several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kBufferSize);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
    if (range_from) curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
    // Progress calls are off by default; without this line on_progress would never run.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);

    const CURLcode code = curl_easy_perform(easy);
    // The handle outlives this call but the buffer does not, so libcurl must not keep the pointer.
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    if (transfer.head_done) outcome.head = transfer.head;

    // An abort from a callback surfaces as a libcurl error too, so the reasons recorded in
    // Transfer are examined before the code. A stop outranks a chunk error, and both outrank the
    // head's decision.
    if (transfer.stopped) {
        outcome.end = FetchEnd::Stopped;
    } else if (transfer.chunk_error) {
        outcome.end = FetchEnd::Failed;
        outcome.error = *transfer.chunk_error;
    } else if (transfer.head_done && transfer.decision == HeadDecision::Reject) {
        outcome.end = FetchEnd::Rejected;
    } else if (transfer.head_done && transfer.decision == HeadDecision::Restart) {
        outcome.end = FetchEnd::Restart;
    } else if (code != CURLE_OK) {
        outcome.end = FetchEnd::Failed;
        // The buffer holds details of this request when libcurl wrote any; otherwise the general
        // text for the code is used.
        outcome.error = error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
    } else if (!transfer.head_done) {
        outcome.end = FetchEnd::Failed;
        outcome.error = "The server sent no response head";
    } else {
        outcome.end = FetchEnd::Completed;
    }
    return outcome;
}

}  // namespace sorvi::managers
