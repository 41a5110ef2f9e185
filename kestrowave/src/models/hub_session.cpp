/*
 * Downloads over HTTP with libcurl and follows redirects by hand, so that proxy, token and
 * permitted scheme are decided anew for each hop. get() makes a fresh easy handle per hop and
 * passes body bytes through write_body to the caller's sink, while getBody() is the same call with
 * a sink that gathers into a bounded string. What outlives a request is the share object in Impl,
 * which lets later handles reuse connections, DNS answers and TLS sessions. A session must
 * therefore outlive the calls running on it.
 */
#include <array>
#include <cstdlib>
#include <mutex>

#include <curl/curl.h>

#include "kestrowave/models/download_utils.hpp"
#include "kestrowave/shared/address_text.hpp"
#include "net/loopback.hpp"

namespace kestrowave::DownloadUtils {
namespace {

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct UrlParts {
    std::string scheme, host, port;
};

std::optional<UrlParts> parse(const std::string& url) {
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    auto part = [&](CURLUPart which, unsigned flags) {
        char* text = nullptr;
        std::string out;
        if (curl_url_get(u.get(), which, &text, flags) == CURLUE_OK && text) out = text;
        // The text is libcurl's own allocation, so it goes back through curl_free, which accepts
        // null when the part was absent.
        curl_free(text);
        return out;
    };
    UrlParts parts{part(CURLUPART_SCHEME, 0), part(CURLUPART_HOST, 0), part(CURLUPART_PORT, CURLU_DEFAULT_PORT)};
    // std::tolower is undefined for negative values, hence the cast to unsigned char first.
    for (auto& c : parts.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return parts;
}

// Decided by the address: a hub named "127.evil.example" is not this machine.
bool is_loopback(const std::string& host) { return sorvi::net::is_loopback_host(host); }

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// The first variable that is set wins, in the order listed. The environment is read on each call,
// so a changed token is picked up by the next hop that needs one.
std::optional<std::string> hubToken() {
    for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"})
        if (const char* value = std::getenv(name)) return std::string(value);
    return std::nullopt;
}

// Held through a unique_ptr, which keeps the address handed to libcurl as callback data fixed for
// the life of the share.
struct HubSession::Impl {
    CURLSH* share = nullptr;
    // One mutex per kind of shared data, indexed directly by the curl_lock_data value.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    Impl() {
        global_init();
        share = curl_share_init();
        // A failed setup leaves share null, which get() turns into an error result on each call.
        if (!share) return;
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        // Without shared connections, the new handle made for every hop would have to connect from
        // scratch.
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    ~Impl() {
        if (share) curl_share_cleanup(share);
    }
    // The access kind is ignored, so readers exclude one another just as writers do.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<Impl*>(self)->locks[static_cast<std::size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<Impl*>(self)->locks[static_cast<std::size_t>(data)].unlock();
    }
};

// Proxy variables are read once, here; later changes to the environment do not reach this session.
HubSession::HubSession() : HubSession(ModelRegistry::proxyConfiguration()) {}
HubSession::HubSession(std::optional<ProxySettings> proxies) : impl_(std::make_unique<Impl>()), proxies_(std::move(proxies)) {}
HubSession::~HubSession() = default;

HubSession& sharedSession() {
    static HubSession session;
    return session;
}

namespace {

// State of a single hop, living on get()'s stack and borrowed by the libcurl callbacks. The two
// flags record why a callback broke off, which the libcurl result code alone cannot tell.
struct Transfer {
    const HubSession::Sink* sink;
    const StopCheck* stop;
    CURL* easy;
    bool stopped = false;
    bool cancelled = false;

    // The answer latches: after one true the check is not called again. Both a null pointer and an
    // empty function mean that nobody can stop the transfer.
    bool stop_requested() {
        if (!cancelled && stop && *stop && (*stop)()) cancelled = true;
        return cancelled;
    }
};

std::size_t write_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t bytes = size * n;
    if (t->stop_requested()) return 0;
    long status = 0;
    // The sink is given the status with each chunk, so it can tell an error page from the
    // resource.
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (!(*t->sink)(status, data, bytes)) {
        t->stopped = true;
        return 0;  // stops the transfer
    }
    return bytes;
}

// Also called about once a second while nothing arrives, so a stop is seen on a silent server.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->stop_requested() ? 1 : 0;
}

// Redirect bodies are dropped.
std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

bool is_redirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

}  // namespace

sorvi::Result<HubResponse, ModelHubDownloadError> HubSession::get(const std::string& url, const Sink& sink,
                                                                  const StopCheck& stop) {
    if (!impl_->share) return sorvi::err(ModelHubDownloadError::platform("The network library could not be set up"));
    const auto origin = parse(url);
    // The scheme is tested as well as the parse, because libcurl can accept schemes other than
    // these two.
    if (!origin || (origin->scheme != "https" && origin->scheme != "http"))
        return sorvi::err(ModelHubDownloadError::platform(ModelRegistryError{url}.errorDescription()));
    const bool loopback_origin = is_loopback(origin->host);

    std::string current = url;
    for (int hop = 0;; ++hop) {
        const auto here = parse(current);
        if (!here) return sorvi::err(ModelHubDownloadError::invalidResponse());
        std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
        if (!easy) return sorvi::err(ModelHubDownloadError::platform("The network library could not be set up"));
        CURL* c = easy.get();
        curl_easy_setopt(c, CURLOPT_SHARE, impl_->share);
        curl_easy_setopt(c, CURLOPT_URL, current.c_str());
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);  // followed below, hop by hop
        // Keeps libcurl from using signals for timeouts, which would disturb other threads.
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kIdleTimeoutSeconds);
        // Gives up when less than one byte a second arrives for kIdleTimeoutSeconds. There is no
        // limit on total time, so a large download may run as long as data keeps coming.
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kIdleTimeoutSeconds);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        std::string proxy;
        if (proxies_) {
            const auto& entry = here->scheme == "https" ? proxies_->https : proxies_->http;
            if (entry) proxy = "http://" + entry->host + ":" + std::to_string(entry->port);
        }
        curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());  // empty: no proxy, whatever the environment says

        // The token goes to the hub's own host only, and in the clear only to a loopback host.
        std::unique_ptr<curl_slist, ListDeleter> headers;
        const bool same_host = here->host == origin->host && here->port == origin->port;
        if (same_host && (here->scheme == "https" || is_loopback(here->host))) {
            if (auto token = hubToken()) {
                const std::string line = "Authorization: Bearer " + *token;
                // The list copies the line's text, but the handle keeps only a pointer to the
                // list, so headers must live until the transfer is over.
                headers.reset(curl_slist_append(nullptr, line.c_str()));
                curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
            }
        }

        Transfer transfer{&sink, &stop, c};
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &write_body);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
        if (stop) {
            curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
            curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
            // Progress calls are off by default; without this on_progress would not run.
            curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        }
        char error_buffer[CURL_ERROR_SIZE] = {};
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
        // Peek at the status before the body: a redirect's body is not the resource.
        long status = 0;
        struct HeaderPeek {
            CURL* easy;
            bool redirect = false;
        } peek{c};
        // Headers arrive before the body, so on a 302 the write callback is swapped for discard
        // before the sink sees a byte. The unary plus turns the lambda into a plain function
        // pointer, which the variadic curl_easy_setopt needs.
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, +[](char*, std::size_t size, std::size_t n, void* user) -> std::size_t {
            auto* p = static_cast<HeaderPeek*>(user);
            long code = 0;
            curl_easy_getinfo(p->easy, CURLINFO_RESPONSE_CODE, &code);
            if (is_redirect(code) && !p->redirect) {
                p->redirect = true;
                curl_easy_setopt(p->easy, CURLOPT_WRITEFUNCTION, &discard);
            }
            return size * n;
        });
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &peek);

        const CURLcode rc = curl_easy_perform(c);
        // The buffer leaves scope before the handle is cleaned up, so the handle must forget it
        // first.
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
        // These flags come before rc, because an abort from a callback also sets rc and would
        // otherwise be reported as a network failure.
        if (transfer.cancelled) return sorvi::err(ModelHubDownloadError::cancelled());
        if (transfer.stopped) return sorvi::err(ModelHubDownloadError::invalidResponse());
        // The library's own line names the host or the status ("Could not resolve host: ...");
        // its bare code text does not.
        if (rc != CURLE_OK)
            return sorvi::err(ModelHubDownloadError::platform(
                redact_credentials(error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(rc)))));
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        if (is_redirect(status)) {
            char* target = nullptr;
            curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &target);
            // Hop 0 is the original request. With a limit of 5, five redirects are followed and a
            // sixth, met at hop 5, is refused.
            if (!target || hop + 1 > kMaxRedirects) return sorvi::err(ModelHubDownloadError::invalidResponse());
            const auto next = parse(target);
            // Off a loopback hub, a redirect may only lead to https.
            if (!next || (next->scheme != "https" && !(loopback_origin && next->scheme == "http")))
                return sorvi::err(ModelHubDownloadError::invalidResponse());
            // target belongs to the easy handle, which is freed at the end of this pass, so the
            // text is copied now.
            current = target;
            continue;
        }
        // Any status that is not a redirect counts as success here, a 404 included; callers have
        // to look at status themselves.
        HubResponse response;
        response.status = status;
        response.effectiveURL = current;
        // libcurl reports -1 when the server gave no length, and contentLength then keeps its
        // default.
        curl_off_t length = -1;
        if (curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
            response.contentLength = static_cast<std::int64_t>(length);
        return response;
    }
}

sorvi::Result<HubResponse, ModelHubDownloadError> HubSession::getBody(const std::string& url, std::size_t limit,
                                                                      const StopCheck& stop) {
    std::string body;
    auto response = get(url, [&](long, const char* data, std::size_t size) {
        // With a limit of 10 and 8 bytes held, a chunk of 2 fits and a chunk of 3 is refused. The
        // refusal ends the transfer as invalidResponse, and the partial body is dropped.
        if (body.size() + size > limit) return false;
        body.append(data, size);
        return true;
    }, stop);
    if (!response) return response;
    response->body = std::move(body);
    return response;
}

}  // namespace kestrowave::DownloadUtils
