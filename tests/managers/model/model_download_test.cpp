/*
 * Runs the model manager's downloads against a loopback HTTP server that can cut, stall, slow down
 * or refuse a transfer, and checks what is left on disk, the events sent, the requests made and
 * the log lines. A typical test puts a body in the served folder, sets faults for its path, calls
 * the manager and compares the model file or its .partial with the bytes served. Events arrive on
 * the download's thread, so the fixture records them behind a mutex and hands out copies. Tests
 * change options_ before their first use of the manager. Faults that should hit one request carry
 * a "times" of 1, so a retry in the same test meets an ordinary server.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "managers/model/http_download.hpp"
#include "managers/model/model_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"

namespace sorvi::managers::testing {
namespace {

namespace fs = std::filesystem;
using sorvi::testing::LoopbackServer;
using sorvi::testing::read_file;
using sorvi::testing::write_file;
using Clock = std::chrono::steady_clock;

// An id the manager knows, the file it ends up as in the models folder, and the address it is
// requested at. The path keeps its leading slash because serve() strips exactly one character.
constexpr const char* kTurbo = "turbo";
constexpr const char* kTurboFile = "ggml-large-v3-turbo.bin";
constexpr const char* kTurboPath = "/ggml-large-v3-turbo.bin";
// A model that arrives as an archive and is unpacked into a folder named after its id.
constexpr const char* kFolderModel = "moonshine-tiny-streaming-en";
constexpr const char* kArchivePath = "/moonshine-tiny-streaming-en.tar.gz";

// The seed is fixed, so a run can be repeated. The varied content makes a lost, doubled or shifted
// piece show up when files are compared, which a body of one repeated byte would hide.
std::string random_bytes(std::size_t size, unsigned seed = 7) {
    std::mt19937 rng(seed);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(rng() & 0xFF);
    return out;
}

// Polls every 2 ms until the condition holds. The condition is tested before the deadline, so one
// that already holds returns true without sleeping, and false means that the last check still
// failed after the limit.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A file that does not exist yet counts as 0 bytes instead of throwing, so a test can poll a
// partial file before the download has created it. An empty file and a missing one look the same
// here.
std::uintmax_t size_or_zero(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

// Every path below `root`, relative to it.
std::set<std::string> tree(const fs::path& root) {
    std::set<std::string> out;
    std::error_code ec;
    // The walk uses the error_code overloads, so a missing root gives an empty set rather than an
    // exception. Folders are listed as well as files: a folder a holding one.bin yields both "a"
    // and "a/one.bin".
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        out.insert(fs::relative(it->path(), root).string());
    return out;
}

// One event as the listener received it; the time is taken on arrival, not by the sender.
struct RecordedEvent {
    std::string name;
    nlohmann::json payload;
    Clock::time_point at;
};

// A models folder served by the loopback server, and a recorder of the download events.
class DownloadTest : public ModelTest {
protected:
    // dir_ comes from the base class, so it is ready when server_ is initialised. The server is
    // given the path of its root first and the folder is created right after.
    DownloadTest() : server_("files", {"--root", (dir_ / "served").string()}) {
        fs::create_directories(dir_ / "served");
        options_.download_base_url = server_.base_url();
        for (const char* name : {kDownloadProgressEvent, kDownloadCompleteEvent, kExtractionStartedEvent,
                                 kExtractionCompletedEvent, kExtractionFailedEvent, kDownloadCancelledEvent,
                                 kModelDeletedEvent}) {
            // The payload does not say which event it belongs to, so each listener carries its own
            // copy of the name. The lock is needed because a download on another thread can send
            // events while the test reads them.
            app().listen(name, [this, event = std::string(name)](const nlohmann::json& payload) {
                std::lock_guard lock(events_mutex_);
                events_.push_back({event, payload, Clock::now()});
            });
        }
    }

    // The leading slash has to go: joining a filesystem path with an absolute one discards the
    // left side, so "served" / "/x.bin" would write to /x.bin. Serving the same path again
    // replaces its content.
    void serve(const std::string& path, const std::string& content) { write_file(dir_ / "served" / path.substr(1), content); }

    // Returns a copy made under the lock, so a test can walk the result while a download is still
    // adding events. An empty name selects all events, in order of arrival.
    std::vector<RecordedEvent> events(const std::string& name = {}) {
        std::lock_guard lock(events_mutex_);
        std::vector<RecordedEvent> out;
        for (const auto& e : events_)
            if (name.empty() || e.name == name) out.push_back(e);
        return out;
    }
    void clear_events() {
        std::lock_guard lock(events_mutex_);
        events_.clear();
    }

    // The Range header of every request for `path`, "" where there was none.
    std::vector<std::string> ranges(const std::string& path) {
        // Requests without the header are kept as "", so the list also counts requests: {"",
        // "bytes=400000-"} is a full request followed by one that resumes.
        std::vector<std::string> out;
        for (const auto& r : server_.requests())
            if (r.at("path") == path) out.push_back(r.at("headers").value("Range", ""));
        return out;
    }

    // The suffix is added to the whole name rather than replacing the extension, so a .bin file
    // becomes .bin.partial. For a folder model the tests pass the id, which has no extension.
    fs::path partial(const std::string& file) const { return models() / (file + ".partial"); }

    // A download on a thread of its own. A test that ends early cancels it, so nothing waits
    // on a stalled server.
    class Running {
    public:
        Running(ModelManager& manager, std::string id)
            : manager_(manager), id_(std::move(id)),
              future_(std::async(std::launch::async, [this] { return manager_.download_model(id_); })) {}
        // After get() the future is no longer valid and there is nothing to cancel. Otherwise a
        // zero wait merely asks whether the task has ended. If it has not, the cancel lets it end,
        // because the destructor of a future from std::async blocks until its task is done.
        ~Running() {
            if (future_.valid() && future_.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
                manager_.cancel_download(id_);
        }
        std::future_status wait_for(std::chrono::seconds limit) { return future_.wait_for(limit); }
        // May be called once; it blocks until the download returns and leaves the future invalid.
        Status get() { return future_.get(); }

    private:
        ModelManager& manager_;
        std::string id_;
        // Declared last on purpose. The thread starts while this member is being initialised and
        // reads manager_ and id_, so both must exist by then; on destruction this member goes
        // first and waits for the thread while they are still alive.
        std::future<Status> future_;
    };
    // The running task holds a pointer to its Running, so the object must stay at one address; the
    // unique_ptr can be handed around without moving it.
    std::unique_ptr<Running> download_async(const std::string& id) { return std::make_unique<Running>(manager(), id); }

    LoopbackServer server_;
    // Guards events_, which listeners fill from the download's thread.
    std::mutex events_mutex_;
    std::vector<RecordedEvent> events_;
};

// ---- resume

TEST_F(DownloadTest, CutDownloadKeepsItsBytesAndTheNextOneResumes) {
    struct Case {
        std::string name;
        nlohmann::json resume_fault;  // on the request that resumes; null for none
        bool restarts;                // the resume is answered so that the download starts over
    };
    const std::vector<Case> cases = {
        {"honoured_range", nullptr, false},
        {"range_ignored", {{"kind", "ignore_range"}, {"times", 1}}, true},
        {"wrong_range_start", {{"kind", "wrong_range_start"}, {"start", 0}, {"times", 1}}, true},
    };
    const std::string body = random_bytes(1'500'000);
    serve(kTurboPath, body);
    constexpr std::size_t kCut = 400'000;

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round has to begin with neither file present: a finished model would make the
        // download return without a request, and a leftover partial would make the first request a
        // resume.
        std::error_code ignored;
        fs::remove(models() / kTurboFile, ignored);
        fs::remove(partial(kTurboFile), ignored);
        server_.clear_requests();
        // The cut is used up by the first request. The second then meets the resume fault, or an
        // ordinary server when the case has none.
        nlohmann::json faults = nlohmann::json::array({{{"kind", "cut"}, {"after", kCut}, {"times", 1}}});
        if (!c.resume_fault.is_null()) faults.push_back(c.resume_fault);
        server_.set_faults(kTurboPath, faults);
        // Made anew in each round, so that lines logged for an earlier case cannot satisfy the
        // checks below.
        sorvi::testing::LogCapture logs;

        auto cut = manager().download_model(kTurbo);
        ASSERT_FALSE(cut.ok());
        EXPECT_FALSE(cut.error().empty());
        // A transfer that breaks off still leaves what arrived: exactly the first 400,000 of the
        // 1,500,000 bytes, in the partial file and not under the model's name.
        EXPECT_EQ(read_file(partial(kTurboFile)), body.substr(0, kCut));
        EXPECT_FALSE(info(kTurbo).is_downloading);

        auto resumed = manager().download_model(kTurbo);
        ASSERT_TRUE(resumed.ok()) << resumed.error();
        EXPECT_EQ(read_file(models() / kTurboFile), body);
        EXPECT_FALSE(fs::exists(partial(kTurboFile)));
        const auto info_after = info(kTurbo);
        EXPECT_TRUE(info_after.is_downloaded);
        EXPECT_FALSE(info_after.is_downloading);
        EXPECT_EQ(info_after.partial_size, 0u);

        // When the answer does not continue at byte 400,000, its body cannot be appended to the
        // partial. The manager then asks again without a Range header, which makes a third
        // request; an honoured range needs two.
        const std::vector<std::string> expected =
            c.restarts ? std::vector<std::string>{"", "bytes=400000-", ""} : std::vector<std::string>{"", "bytes=400000-"};
        EXPECT_EQ(ranges(kTurboPath), expected);
        EXPECT_EQ(logs.contains("Server doesn't support range requests for model turbo, restarting download"),
                  c.restarts);
        EXPECT_TRUE(logs.contains("Resuming download of model turbo from byte 400000"));
    }
}

TEST_F(DownloadTest, ResumeReportsTheWholeLengthFromTheFirstEvent) {
    const std::string body = random_bytes(300'000);
    serve(kTurboPath, body);
    manager();
    write_file(partial(kTurboFile), body.substr(0, 100'000));
    ASSERT_TRUE(manager().download_model(kTurbo).ok());
    const auto progress = events(kDownloadProgressEvent);
    ASSERT_GE(progress.size(), 2u);
    // The bytes already on disk count from the start, and the total is the whole file, not the
    // 200,000 bytes still to come: 100,000 of 300,000 is about 33.3 percent. The expected value is
    // written as a calculation because the doubles must compare equal.
    EXPECT_EQ(progress.front().payload,
              (nlohmann::json{{"model_id", "turbo"}, {"downloaded", 100000}, {"total", 300000}, {"percentage", 100000 * 100.0 / 300000}}));
    EXPECT_EQ(progress.back().payload.at("downloaded"), 300000);
    EXPECT_EQ(progress.back().payload.at("percentage"), 100.0);
    EXPECT_EQ(read_file(models() / kTurboFile), body);
    ASSERT_EQ(events(kDownloadCompleteEvent).size(), 1u);
    // The payload of this event is the bare id, not an object.
    EXPECT_EQ(events(kDownloadCompleteEvent)[0].payload, "turbo");
}

// ---- refusals by the server

TEST_F(DownloadTest, RefusedStatusKeepsThePartialAndAllowsANewDownload) {
    struct Case {
        int code;
        // Whether a partial of 1,000 bytes is in place before the refused request.
        bool resume;
        std::string text;
    };
    const std::vector<Case> cases = {
        {404, false, "Failed to download model: HTTP 404 Not Found"},
        {500, true, "Failed to download model: HTTP 500 Internal Server Error"},
        {599, false, "Failed to download model: HTTP 599 <unknown status code>"},
    };
    const std::string body = random_bytes(200'000);
    serve(kTurboPath, body);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        std::error_code ignored;
        fs::remove(models() / kTurboFile, ignored);
        fs::remove(partial(kTurboFile), ignored);
        manager();
        if (c.resume) write_file(partial(kTurboFile), body.substr(0, 1000));
        // Refuses one request, so the second download below reaches the real file.
        server_.set_faults(kTurboPath, {{{"kind", "status"}, {"code", c.code}, {"times", 1}}});

        auto refused = manager().download_model(kTurbo);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(), c.text);
        // A refusal neither creates a partial nor touches one that was there. The body of the
        // error answer must not end up in the file, or a later resume would continue from foreign
        // bytes.
        EXPECT_EQ(fs::exists(partial(kTurboFile)), c.resume);
        if (c.resume) {
            EXPECT_EQ(size_or_zero(partial(kTurboFile)), 1000u);
        }
        EXPECT_FALSE(info(kTurbo).is_downloading);

        // Shows that the refusal released the id. In the 500 case this download starts with the
        // 1,000 bytes kept from before and must still give the whole body.
        auto again = manager().download_model(kTurbo);
        ASSERT_TRUE(again.ok()) << again.error();
        EXPECT_EQ(read_file(models() / kTurboFile), body);
    }
}

TEST_F(DownloadTest, LookupRefusals) {
    // A file of the user's own in the models folder is known as a model under its name without the
    // extension, but has no address to download from. An unknown id fails earlier, with another
    // message, and neither case reaches the server.
    model_file("my-own-model.bin");
    EXPECT_EQ(manager().download_model("nope").error(), "Model not found: nope");
    EXPECT_EQ(manager().download_model("my-own-model").error(), "No download URL for model");
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(DownloadTest, CompleteModelRemovesAStalePartialWithoutARequest) {
    // A 64-byte file under the right name is enough to count as downloaded. With no request made,
    // its size cannot have been compared with the server's.
    model_file(kTurboFile, 64);
    write_file(partial(kTurboFile), "stale");
    ASSERT_TRUE(manager().download_model(kTurbo).ok());
    EXPECT_FALSE(fs::exists(partial(kTurboFile)));
    EXPECT_EQ(size_or_zero(models() / kTurboFile), 64u);
    EXPECT_TRUE(server_.requests().empty());
    // Not even a completion event is sent, because nothing was downloaded.
    EXPECT_TRUE(events().empty());
}

TEST_F(DownloadTest, RedirectIsFollowed) {
    const std::string body = random_bytes(50'000);
    serve("/elsewhere.bin", body);
    // There is no "times" here, so the redirect holds for each request to this path. The file is
    // still stored under the model's own name, not that of the address it came from.
    server_.set_faults(kTurboPath, {{{"kind", "redirect"}, {"location", "/elsewhere.bin"}}});
    ASSERT_TRUE(manager().download_model(kTurbo).ok());
    EXPECT_EQ(read_file(models() / kTurboFile), body);
}

TEST(HttpDownloadAddresses, ContentRangeStarts) {
    // The value wanted is the first byte's offset, which a resume compares with the size of its
    // partial.
    EXPECT_EQ(content_range_start("bytes 400000-1499999/1500000"), 400000u);
    EXPECT_EQ(content_range_start("bytes 0-9/*"), 0u);
    // This is the form that comes with a 416: it gives a length but no range, so there is no start
    // to return. A unit other than bytes gives none either.
    EXPECT_EQ(content_range_start("bytes */100"), std::nullopt);
    EXPECT_EQ(content_range_start("items 1-2/3"), std::nullopt);
}

TEST_F(ModelTest, PlainHttpIsRefusedBeyondLoopback) {
    // Refused by protocol before any name is looked up: no network is needed to see it.
    options_.download_base_url = "http://models.example.invalid";
    auto refused = manager().download_model("turbo");
    ASSERT_FALSE(refused.ok());
    EXPECT_THAT(refused.error(), ::testing::HasSubstr("http"));
    EXPECT_FALSE(info("turbo").is_downloading);
    EXPECT_FALSE(fs::exists(models() / "ggml-large-v3-turbo.bin.partial"));
}

// ---- cancellation

TEST_F(DownloadTest, CancelKeepsEveryWrittenByteAndTheNextDownloadResumes) {
    struct Case {
        std::string name;
        nlohmann::json fault;
    };
    // The drip sends 400,000 bytes as about 98 chunks 20 ms apart, some two seconds, so the cancel
    // lands in mid-transfer. The stall goes silent after 50,000 bytes, so there the cancel has to
    // take effect while no data arrives. Both get past the 12,000 bytes waited for below.
    const std::vector<Case> cases = {
        {"drip", {{"kind", "drip"}, {"chunk", 4096}, {"delay_ms", 20}, {"times", 1}}},
        {"stall", {{"kind", "stall"}, {"after", 50'000}, {"times", 1}}},
    };
    const std::string body = random_bytes(400'000);
    serve(kTurboPath, body);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove(models() / kTurboFile, ignored);
        fs::remove(partial(kTurboFile), ignored);
        server_.clear_requests();
        clear_events();
        // The list is spelled out with json::array because braces around a single json value may
        // be read as a copy of that value instead of a list of one.
        server_.set_faults(kTurboPath, nlohmann::json::array({c.fault}));

        auto running = download_async(kTurbo);
        ASSERT_TRUE(eventually([&] { return size_or_zero(partial(kTurboFile)) >= 12'000; }));
        EXPECT_TRUE(info(kTurbo).is_downloading);
        manager().cancel_download(kTurbo);
        ASSERT_EQ(running->wait_for(std::chrono::seconds(20)), std::future_status::ready);
        auto outcome = running->get();
        // A cancelled download returns success. The cancelled event, and the absence of a
        // completion event, are what tell it from a finished one.
        EXPECT_TRUE(outcome.ok()) << outcome.error();

        const auto cancelled = events(kDownloadCancelledEvent);
        ASSERT_EQ(cancelled.size(), 1u);
        EXPECT_EQ(cancelled[0].payload, "turbo");
        EXPECT_FALSE(info(kTurbo).is_downloading);
        // Read after the download has ended, since more bytes may have been written between the
        // poll and the cancel. The resume below must ask for exactly this size.
        const std::string kept = read_file(partial(kTurboFile));
        ASSERT_GT(kept.size(), 0u);
        EXPECT_EQ(kept, body.substr(0, kept.size()));
        EXPECT_TRUE(events(kDownloadCompleteEvent).empty());

        ASSERT_TRUE(manager().download_model(kTurbo).ok());
        EXPECT_EQ(ranges(kTurboPath).back(), "bytes=" + std::to_string(kept.size()) + "-");
        EXPECT_EQ(read_file(models() / kTurboFile), body);
    }
}

TEST_F(DownloadTest, SecondDownloadOfTheSameModelIsRefusedWhileTheFirstRuns) {
    const std::string body = random_bytes(100'000);
    serve(kTurboPath, body);
    server_.set_faults(kTurboPath, {{{"kind", "stall"}, {"after", 10'000}, {"times", 1}}});
    auto running = download_async(kTurbo);
    // An exact size can be waited for because the server stalls there. It also lets the check
    // after the refused second call show that the call left the partial alone.
    ASSERT_TRUE(eventually([&] { return size_or_zero(partial(kTurboFile)) == 10'000; }));

    EXPECT_EQ(manager().download_model(kTurbo).error(), "Model is already downloading: turbo");
    EXPECT_EQ(size_or_zero(partial(kTurboFile)), 10'000u);
    // A refresh for another model leaves the running download shown as running.
    manager().cancel_download("large");
    EXPECT_TRUE(info(kTurbo).is_downloading);
    manager().update_download_status();
    EXPECT_TRUE(info(kTurbo).is_downloading);

    manager().cancel_download(kTurbo);
    ASSERT_EQ(running->wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(running->get().ok());
    EXPECT_FALSE(info(kTurbo).is_downloading);
}

TEST_F(DownloadTest, ShellTearDownEndsARunningDownloadAndKeepsItsPartial) {
    const std::string body = random_bytes(100'000);
    serve(kTurboPath, body);
    server_.set_faults(kTurboPath, {{{"kind", "stall"}, {"after", 10'000}, {"times", 1}}});
    // Shared with the work, so the slot for the result stays valid for whichever of the two lives
    // longer. Empty means that the work has not returned.
    auto outcome = std::make_shared<std::optional<Status>>();
    // Has the manager created before the capture below copies manager_. The copy keeps it alive
    // for the running work after the test resets its own pointer.
    manager();
    app().spawn_blocking([models = manager_, outcome] { *outcome = models->download_model(kTurbo); });
    ASSERT_TRUE(eventually([&] { return size_or_zero(partial(kTurboFile)) == 10'000; }));

    // The shell waits for its blocking work, which sees the tear-down and stops like a cancel.
    manager_.reset();
    app_.reset();
    // The outcome is read without a lock: once the app's destruction has returned, the work must
    // be over, and a missing value here would mean that it was not.
    ASSERT_TRUE(outcome->has_value());
    EXPECT_TRUE((*outcome)->ok());
    EXPECT_EQ(read_file(partial(kTurboFile)), body.substr(0, 10'000));
    make_app(dir_ / "data");
}

// ---- progress events

TEST_F(DownloadTest, ChunksWithinOneIntervalGiveTheFirstAndLastEventOnly) {
    // Each reading of the clock moves it 4 ms: ten chunks stay well within one interval.
    auto now = std::make_shared<std::atomic<std::int64_t>>(0);
    // The test below expects at least 100 ms between events. At 4 ms a reading, that takes 25
    // readings after the first event, more than ten chunks should use.
    options_.monotonic_clock = [now] { return Clock::time_point(std::chrono::milliseconds(now->fetch_add(4))); };
    serve(kTurboPath, random_bytes(10 * 1000));
    server_.set_faults(kTurboPath, {{{"kind", "drip"}, {"chunk", 1000}, {"delay_ms", 5}}});
    ASSERT_TRUE(manager().download_model(kTurbo).ok());
    const auto progress = events(kDownloadProgressEvent);
    // The last event is sent no matter how little time has passed, so a listener sees the download
    // reach 100 percent.
    ASSERT_EQ(progress.size(), 2u);
    EXPECT_EQ(progress[0].payload.at("downloaded"), 0);
    EXPECT_EQ(progress[1].payload.at("downloaded"), 10000);
    EXPECT_EQ(progress[1].payload.at("percentage"), 100.0);
}

TEST_F(DownloadTest, EventsOverARealDripAreSpacedByTheInterval) {
    // The real clock, with each event stamped by the reading the download took just before it
    // (events are sent on the download's thread), so a busy machine cannot blur the spacing.
    auto reading = std::make_shared<std::atomic<Clock::rep>>(0);
    // Stores each reading it returns, so the listener below can look up the last one taken. Both
    // run on the download's thread, which is why stamps needs no lock.
    options_.monotonic_clock = [reading] {
        const auto now = Clock::now();
        reading->store(now.time_since_epoch().count());
        return now;
    };
    std::vector<Clock::time_point> stamps;
    app().listen(kDownloadProgressEvent, [&](const nlohmann::json&) {
        stamps.push_back(Clock::time_point(Clock::duration(reading->load())));
    });
    serve(kTurboPath, random_bytes(40 * 2000));
    // Forty chunks 25 ms apart take about a second, long enough for several intervals and so for
    // at least three events.
    server_.set_faults(kTurboPath, {{{"kind", "drip"}, {"chunk", 2000}, {"delay_ms", 25}}});
    ASSERT_TRUE(manager().download_model(kTurbo).ok());
    const auto progress = events(kDownloadProgressEvent);
    ASSERT_GE(progress.size(), 3u);
    // This listener and the fixture's recorder hear the same events, so the counts must agree
    // before stamps are matched by index.
    ASSERT_EQ(stamps.size(), progress.size());
    // The bound leaves out the final event, which is sent at the end without waiting for the
    // interval.
    for (std::size_t i = 1; i + 1 < stamps.size(); ++i)
        EXPECT_GE(stamps[i] - stamps[i - 1], std::chrono::milliseconds(100)) << i;
    std::uint64_t last = 0;
    for (const auto& e : progress) {
        EXPECT_GE(e.payload.at("downloaded").get<std::uint64_t>(), last);
        last = e.payload.at("downloaded").get<std::uint64_t>();
        EXPECT_EQ(e.payload.at("total"), 80000);
    }
}

TEST_F(DownloadTest, BodyWithoutLengthReportsNoTotalAndEndsAtOneHundred) {
    const std::string body = random_bytes(300'000);
    serve(kTurboPath, body);
    // The two ways to send a body of undeclared length: ending it by closing the connection, or as
    // chunks with an end mark.
    for (const std::string framing : {"close", "chunked"}) {
        SCOPED_TRACE(framing);
        std::error_code ignored;
        fs::remove(models() / kTurboFile, ignored);
        clear_events();
        server_.set_faults(kTurboPath, {{{"kind", "no_length"}, {"framing", framing}}});
        ASSERT_TRUE(manager().download_model(kTurbo).ok());
        EXPECT_EQ(read_file(models() / kTurboFile), body);
        const auto progress = events(kDownloadProgressEvent);
        ASSERT_GE(progress.size(), 2u);
        for (std::size_t i = 0; i < progress.size(); ++i) {
            EXPECT_EQ(progress[i].payload.at("total"), 0);
            // Without a total there is nothing to divide by, so the percentage stays 0 until the
            // last event, which says 100. The total remains 0 even then; the byte count is still
            // exact.
            EXPECT_EQ(progress[i].payload.at("percentage"), i + 1 == progress.size() ? 100.0 : 0.0);
        }
        EXPECT_EQ(progress.back().payload.at("downloaded"), 300000);
    }
}

// ---- folder models

class ArchiveTest : public DownloadTest {
protected:
    // A Python script writes the archives and is told the outside folder, so that entries can aim
    // at real paths there. EXPECT is used because ASSERT returns from the function, which a
    // constructor does not allow.
    ArchiveTest() {
        fs::create_directories(outside());
        EXPECT_TRUE(sorvi::testing::run_python(sorvi::testing::support_script("model_archives.py"),
                                               {archives().string(), outside().string()}));
    }
    fs::path archives() const { return dir_ / "archives"; }
    fs::path outside() const { return dir_ / "outside"; }
    // Each archive is served at the one address the manager requests for this model, replacing the
    // archive before it.
    void serve_archive(const std::string& name) { serve(kArchivePath, read_file(archives() / name)); }
    fs::path folder() const { return models() / kFolderModel; }
};

TEST_F(ArchiveTest, LayoutsGiveTheModelFolder) {
    struct Case {
        std::string archive;
        std::set<std::string> folder;
    };
    // A single top folder is dropped and its content becomes the model folder; loose files go in
    // directly; with two top folders both are kept, since neither alone is the model.
    const std::vector<Case> cases = {
        {"one_folder.tar.gz", {"encoder.onnx", "tokens.txt"}},
        {"files_only.tar.gz", {"encoder.onnx", "tokens.txt"}},
        {"two_folders.tar.gz", {"a", "a/one.bin", "b", "b/two.bin"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.archive);
        clear_events();
        std::error_code ignored;
        // Without this the model would count as downloaded from the second case on and the new
        // archive would not be fetched.
        fs::remove_all(folder(), ignored);
        serve_archive(c.archive);
        auto done = manager().download_model(kFolderModel);
        ASSERT_TRUE(done.ok()) << done.error();
        EXPECT_EQ(tree(folder()), c.folder);
        // The folder used while unpacking must be gone, not merely emptied.
        EXPECT_EQ(tree(models()).count("moonshine-tiny-streaming-en.extracting"), 0u);
        EXPECT_FALSE(fs::exists(partial(kFolderModel)));
        EXPECT_TRUE(info(kFolderModel).is_downloaded);
        // The number of progress events depends on timing, so they are left out. The rest must
        // come in this order: a listener may take the completion event to mean that the folder is
        // ready.
        std::vector<std::string> names;
        for (const auto& e : events())
            if (e.name != kDownloadProgressEvent) names.push_back(e.name);
        EXPECT_THAT(names, ::testing::ElementsAre(kExtractionStartedEvent, kExtractionCompletedEvent,
                                                  kDownloadCompleteEvent));
    }
    // The last case leaves its folder in place, so one file's content can be checked here as well
    // as the names.
    EXPECT_EQ(read_file(folder() / "a" / "one.bin"), "1");
}

TEST_F(ArchiveTest, HostileArchivesFailWithoutWritingOutsideTheModelsFolder) {
    const std::vector<std::string> cases = {"corrupt.tar.gz", "dotdot.tar.gz",  "absolute.tar.gz", "symlink.tar.gz",
                                            "hardlink.tar.gz", "device.tar.gz", "fifo.tar.gz",     "bomb.tar.gz",
                                            "many_entries.tar.gz"};
    // Gives the hard-link archive a real file to aim at. Had the link been made and written
    // through, this content would change.
    write_file(outside() / "hard_target", "target");
    // Creates the manager before the snapshot, so the files it sets up itself are not mistaken for
    // something an archive wrote.
    manager();
    // The settings store writes its file (through a temporary one) when it likes; that is no
    // archive's doing.
    auto data_tree = [&] {
        auto out = tree(dir_ / "data");
        std::erase_if(out, [](const std::string& name) { return name.starts_with("settings_store.json"); });
        return out;
    };
    const auto data_before = data_tree();
    for (const auto& archive : cases) {
        SCOPED_TRACE(archive);
        clear_events();
        serve_archive(archive);
        std::error_code ignored;
        fs::remove(partial(kFolderModel), ignored);

        auto failed = manager().download_model(kFolderModel);
        ASSERT_FALSE(failed.ok());
        EXPECT_THAT(failed.error(), ::testing::StartsWith("Failed to extract archive: "));
        const auto extraction_failed = events(kExtractionFailedEvent);
        ASSERT_EQ(extraction_failed.size(), 1u);
        // Listeners get the same text as the caller of download_model.
        EXPECT_EQ(extraction_failed[0].payload, (nlohmann::json{{"model_id", kFolderModel}, {"error", failed.error()}}));
        EXPECT_TRUE(events(kDownloadCompleteEvent).empty());

        // Every target the archives name, and the whole data directory.
        EXPECT_EQ(tree(outside()), std::set<std::string>{"hard_target"});
        EXPECT_EQ(read_file(outside() / "hard_target"), "target");
        EXPECT_FALSE(fs::exists(dir_ / "data" / "evil"));
        EXPECT_FALSE(fs::exists(models().parent_path() / "evil"));
        auto data_after = data_tree();
        // The partial is left out of this comparison and has a check of its own below. Comparing
        // the whole tree also catches entries that land in the models folder, and unpacked remains
        // that were not cleared away.
        data_after.erase("models/moonshine-tiny-streaming-en.tar.gz.partial");
        data_after.erase("models/moonshine-tiny-streaming-en.partial");
        EXPECT_EQ(data_after, data_before);

        // A download that will not unpack is of no use to a later attempt: resuming it would
        // only ask for bytes past its end.
        EXPECT_FALSE(fs::exists(partial(kFolderModel)));
        EXPECT_FALSE(info(kFolderModel).is_downloading);
        EXPECT_FALSE(info(kFolderModel).is_downloaded);
    }
}

TEST_F(ArchiveTest, RefusalNamesTheEntry) {
    struct Case {
        std::string archive, reason;
    };
    // Each reason quotes the entry's name as the archive spells it, so a maintainer changing the
    // wording in the unpacker has to change it here too.
    const std::vector<Case> cases = {
        {"dotdot.tar.gz", "entry \"../evil\": path climbs out of the folder with \"..\""},
        {"symlink.tar.gz", "entry \"l\": symbolic link"},
        {"hardlink.tar.gz", "entry \"h\": hard link"},
        {"device.tar.gz", "entry \"dev\": device, FIFO or socket"},
        {"fifo.tar.gz", "entry \"pipe\": device, FIFO or socket"},
        {"many_entries.tar.gz", "entry \"e/10000\": the archive holds more than 10000 entries"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.archive);
        serve_archive(c.archive);
        std::error_code ignored;
        fs::remove(partial(kFolderModel), ignored);
        EXPECT_EQ(manager().download_model(kFolderModel).error(), "Failed to extract archive: " + c.reason);
    }
    serve_archive("absolute.tar.gz");
    fs::remove(partial(kFolderModel));
    // The absolute path lies under this run's own folder and differs between runs, so only the end
    // of the message is compared.
    EXPECT_THAT(manager().download_model(kFolderModel).error(), ::testing::EndsWith(": absolute path"));
    serve_archive("bomb.tar.gz");
    fs::remove(partial(kFolderModel));
    // Matches just the fixed part of the message, so the test does not depend on the exact limit.
    EXPECT_THAT(manager().download_model(kFolderModel).error(), ::testing::HasSubstr("unpacks to more than"));
}

// ---- the transducer entry on a new install

TEST_F(ModelTest, NewInstallWithoutTransducerModelSelectsNothing) {
    // Decides whether the transducer engine's model counts as installed. It is set before the
    // manager is created because the manager picks its selection at the start.
    transducer_present_ = false;
    manager();
    for (const auto& m : manager().get_available_models()) EXPECT_FALSE(m.is_downloaded) << m.id;
    // With nothing downloaded the selection stays empty rather than naming a model that could not
    // be loaded.
    EXPECT_EQ(selected(), "");
}

TEST_F(ModelTest, TransducerModelPresentMakesItsEntryDownloadedAndSelected) {
    transducer_present_ = true;
    manager();
    EXPECT_TRUE(info("parakeet-tdt-0.6b-v3").is_downloaded);
    // The test selects nothing itself: the manager chose the entry because it was present.
    EXPECT_EQ(selected(), "parakeet-tdt-0.6b-v3");
}

}  // namespace
}  // namespace sorvi::managers::testing

namespace sorvi::managers::testing {
namespace {

// ---- cancel and delete end the transfer before they return

TEST_F(DownloadTest, CancelOrDeleteEndsTheTransferBeforeReturning) {
    const std::string body = random_bytes(100'000);
    serve(kTurboPath, body);
    // Cancel: the id is free again at once, and the next download resumes.
    server_.set_faults(kTurboPath, {{{"kind", "stall"}, {"after", 10'000}, {"times", 1}}});
    auto running = download_async(kTurbo);
    ASSERT_TRUE(eventually([&] { return size_or_zero(partial(kTurboFile)) == 10'000; }));
    manager().cancel_download(kTurbo);
    // Called straight after the cancel, without waiting for the first thread. If cancel_download
    // returned while the transfer was still winding down, this would fail as already downloading,
    // or both would write to the same partial.
    auto again = manager().download_model(kTurbo);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(ranges(kTurboPath).back(), "bytes=10000-");
    EXPECT_EQ(read_file(models() / kTurboFile), body);
    // A zero wait: the first download must already be over, not about to be.
    ASSERT_EQ(running->wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_TRUE(running->get().ok());

    // Delete: the transfer has ended when the delete returns, and leaves nothing behind.
    fs::remove(models() / kTurboFile);
    clear_events();
    server_.set_faults(kTurboPath, {{{"kind", "stall"}, {"after", 10'000}, {"times", 1}}});
    // The old Running is destroyed by this assignment after the new one has started. Since get()
    // has emptied its future, it does not cancel by id, which would hit the new download.
    running = download_async(kTurbo);
    ASSERT_TRUE(eventually([&] { return size_or_zero(partial(kTurboFile)) == 10'000; }));
    ASSERT_TRUE(manager().delete_model(kTurbo).ok());
    ASSERT_EQ(running->wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(running->get().ok());
    // Neither the model file nor the partial may remain. A transfer still running after the delete
    // could have created its partial again.
    EXPECT_EQ(tree(models()), std::set<std::string>{});
    EXPECT_FALSE(info(kTurbo).is_downloading);
    EXPECT_FALSE(info(kTurbo).is_downloaded);
    EXPECT_EQ(events(kModelDeletedEvent).size(), 1u);
}

// ---- a write that fails

// Limits the size of any file this process writes (write() then fails with EFBIG) until dropped.
class FileSizeLimit {
public:
    // By default SIGXFSZ ends the process, so it has to be ignored before the limit is lowered;
    // write() then reports an error instead.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = saved_;
        // Lowers the soft limit and leaves the hard one alone, so an ordinary user can raise it
        // again in the destructor.
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    // Undone in reverse order: the limit goes first, so that no write can meet it with the
    // signal's earlier handling back in force.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }
    // A copy would restore the limit and the handler a second time, possibly in the middle of
    // another limit's life.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit saved_{};
    void (*previous_)(int) = SIG_DFL;
};

TEST_F(DownloadTest, AWriteThatFailsFailsTheDownloadAndKeepsWhatWasWritten) {
    // The body is written in gathered blocks: one failing block, whether written when it is full
    // or after a read from the network, must fail the download, never end it as a success.
    struct Case {
        const char* name;
        std::size_t size;
        rlim_t limit;
    };
    // In both cases the limit falls inside the body, at 100,000 of 400,000 and 1,500,000 of
    // 3,000,000 bytes, so writing begins well and fails partway.
    const std::vector<Case> cases = {
        {"smaller than a block", 400'000, 100'000},
        {"several blocks", 3'000'000, 1'500'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove(models() / kTurboFile, ignored);
        fs::remove(partial(kTurboFile), ignored);
        clear_events();
        const std::string body = random_bytes(c.size);
        serve(kTurboPath, body);
        Status outcome;
        {
            // The limit holds for the whole process, so it covers the download alone. The served
            // file is written before it, being larger than the limit itself.
            FileSizeLimit limit(c.limit);
            outcome = manager().download_model(kTurbo);
        }
        ASSERT_FALSE(outcome.ok());
        // The system's text for EFBIG, so the caller learns why the write failed.
        EXPECT_THAT(outcome.error(), ::testing::HasSubstr("File too large"));
        EXPECT_FALSE(fs::exists(models() / kTurboFile));
        EXPECT_TRUE(events(kDownloadCompleteEvent).empty());
        const std::string kept = read_file(partial(kTurboFile));
        // A write() that crosses the limit stores the bytes that still fit, and the next one
        // fails. The partial therefore ends exactly at the limit and remains a true prefix of the
        // body.
        EXPECT_EQ(kept.size(), c.limit);
        EXPECT_EQ(kept, body.substr(0, kept.size()));
    }
}

// ---- a resume past the end (416)

TEST_F(DownloadTest, RangeNotSatisfiableCompletesAWholePartialAndRestartsAnyOther) {
    const std::string body = random_bytes(60'000);
    serve(kTurboPath, body);
    struct Case {
        const char* name;
        std::string partial;
        std::vector<std::string> ranges;  // of the requests made
        bool names_no_length = false;     // the 416 says no length
    };
    // A 416 normally names the file's length. If that equals the partial's size, as with 60,000
    // bytes here, the partial is the finished file and one request is enough. At 60,021 bytes (21
    // too many), or with no length to compare, the partial cannot be relied on and a second
    // request without a Range fetches everything.
    const std::vector<Case> cases = {
        // A cancel right at the end: every byte is in the partial file.
        {"whole partial", body, {"bytes=60000-"}},
        // A partial from another version of the file, longer than this one.
        {"longer partial", body + "tail of an older file", {"bytes=60021-", ""}},
        {"416 without a length", body.substr(0, 1000), {"bytes=1000-", ""}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove(models() / kTurboFile, ignored);
        // Overwrites whatever the previous round left, so the size in the expected Range is that
        // of this case alone.
        write_file(partial(kTurboFile), c.partial);
        server_.clear_requests();
        if (c.names_no_length) server_.set_faults(kTurboPath, {{{"kind", "status"}, {"code", 416}, {"times", 1}}});
        clear_events();
        auto done = manager().download_model(kTurbo);
        ASSERT_TRUE(done.ok()) << done.error();
        EXPECT_EQ(ranges(kTurboPath), c.ranges);
        EXPECT_EQ(read_file(models() / kTurboFile), body);
        EXPECT_FALSE(fs::exists(partial(kTurboFile)));
        EXPECT_TRUE(info(kTurbo).is_downloaded);
        EXPECT_EQ(events(kDownloadCompleteEvent).size(), 1u);
        const auto progress = events(kDownloadProgressEvent);
        ASSERT_FALSE(progress.empty());
        // Progress must end at the file's real size. For the longer partial that is 60,000, not
        // the 60,021 bytes that were on disk before the restart.
        EXPECT_EQ(progress.back().payload.at("downloaded"), body.size());
        EXPECT_EQ(progress.back().payload.at("percentage"), 100.0);
    }
}

// ---- bounds on what a server may send

TEST_F(ArchiveTest, BodyBeyondTwiceTheCatalogueSizeIsRefusedAndRemoved) {
    // The archive's entry says 31 MB: at most 62 MiB are taken, with or without a declared length.
    const std::string oversized((62u << 20) + 1, 'z');
    // One byte over the limit: 62 times 1,048,576 is 65,011,712. The body is no archive at all,
    // which does not matter because it must be refused before unpacking starts.
    serve(kArchivePath, oversized);
    const std::string reason = "Download too large: more than 65011712 bytes for a model of 31 MB";
    // The empty string leaves the normal answer with its declared length. The other two declare
    // none, so there the limit can be noticed only by counting the bytes that arrive.
    for (const char* framing : {"", "close", "chunked"}) {
        SCOPED_TRACE(framing);
        if (*framing) server_.set_faults(kArchivePath, {{{"kind", "no_length"}, {"framing", framing}, {"times", 1}}});
        auto failed = manager().download_model(kFolderModel);
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error(), reason);
        // Unlike a transfer that was cut, an oversized one leaves no partial: resuming it could
        // never give an acceptable file.
        EXPECT_FALSE(fs::exists(partial(kFolderModel)));
        EXPECT_FALSE(info(kFolderModel).is_downloading);
        EXPECT_TRUE(events(kExtractionStartedEvent).empty());
    }
}

// ---- every failure is logged with its reason and the address

TEST_F(DownloadTest, FailuresAreLoggedAsErrorsWithTheAddress) {
    sorvi::testing::LogCapture logs;
    auto failed = manager().download_model(kTurbo);  // nothing served: 404
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "Failed to download model: HTTP 404 Not Found");
    // The server's address differs between runs, so it is taken from server_. Exactly one line is
    // expected, so a failure logged at two levels of the code would show up here.
    const auto lines = logs.find("Download of model turbo from " + server_.url(kTurboPath) + " failed: " + failed.error());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::Error);
}

// ---- the transducer engine's entry, fetched by the engine

class TransducerDownloadTest : public DownloadTest {
protected:
    static constexpr const char* kParakeet = "parakeet-tdt-0.6b-v3";
    // Runs before the manager is created, so the entry starts as not downloaded and a download has
    // something to do.
    TransducerDownloadTest() { transducer_present_ = false; }

    // A stand-in for the engine's fetch (kestrowave_fetch_models), which the engine's own tests
    // run against a loopback hub.
    void fetch_with(std::function<Result<bool>(const TransducerFetchProgress&)> fetch) {
        options_.transducer_fetch = std::move(fetch);
    }
};

TEST_F(TransducerDownloadTest, FetchReportsProgressCompletesAndCountsAsDownloaded) {
    // Each reading of the clock moves it past the interval: every step gives an event.
    auto now = std::make_shared<std::atomic<std::int64_t>>(0);
    // A step of 200 ms is more than the 100 ms between events, so no report is held back and the
    // list below is exact.
    options_.monotonic_clock = [now] { return Clock::time_point(std::chrono::milliseconds(now->fetch_add(200))); };
    std::vector<std::uint64_t> asked;
    // The fetch has three outcomes: true when everything arrived, false when the progress callback
    // asked it to stop, and an error carrying the reason. The callback returns false once the
    // download is cancelled.
    fetch_with([&](const TransducerFetchProgress& progress) -> Result<bool> {
        for (std::uint64_t received = 0; received <= 10'000; received += 2'500) {
            asked.push_back(received);
            if (!progress(received, 10'000)) return false;
        }
        // Has the model count as present, as a real fetch would by storing it. The entry's
        // downloaded state follows from this, not from the fetch returning true.
        transducer_present_ = true;
        return true;
    });
    EXPECT_FALSE(info(kParakeet).is_downloaded);
    auto done = manager().download_model(kParakeet);
    ASSERT_TRUE(done.ok()) << done.error();
    std::vector<std::uint64_t> reported;
    for (const auto& e : events(kDownloadProgressEvent)) {
        EXPECT_EQ(e.payload.at("model_id"), kParakeet);
        EXPECT_EQ(e.payload.at("total"), 10'000);
        reported.push_back(e.payload.at("downloaded").get<std::uint64_t>());
    }
    // Five steps from 0 to 10,000 give five events. The closing event, sent whatever the clock
    // says, repeats 10,000 with 100 percent and makes the sixth.
    EXPECT_EQ(reported, (std::vector<std::uint64_t>{0, 2'500, 5'000, 7'500, 10'000, 10'000}));
    EXPECT_EQ(events(kDownloadProgressEvent).back().payload.at("percentage"), 100.0);
    const auto complete = events(kDownloadCompleteEvent);
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_EQ(complete[0].payload, kParakeet);
    EXPECT_TRUE(info(kParakeet).is_downloaded);
    EXPECT_FALSE(info(kParakeet).is_downloading);
    // Already there: no second fetch.
    asked.clear();
    EXPECT_TRUE(manager().download_model(kParakeet).ok());
    EXPECT_TRUE(asked.empty());
}

TEST_F(TransducerDownloadTest, CancelStopsTheFetchAndAFailureGivesItsReason) {
    // Set on the download's thread and read by the test, hence atomic. It is true exactly while
    // the fetch is in its loop.
    std::atomic<bool> fetching{false};
    // Without a cancel this fetch would never end, so its return proves that the cancel reached it
    // through the progress callback.
    fetch_with([&](const TransducerFetchProgress& progress) -> Result<bool> {
        fetching = true;
        while (progress(1'000, 10'000)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        fetching = false;
        return false;
    });
    auto running = download_async(kParakeet);
    ASSERT_TRUE(eventually([&] { return fetching.load(); }));
    EXPECT_TRUE(info(kParakeet).is_downloading);
    EXPECT_EQ(manager().download_model(kParakeet).error(), "Model is already downloading: parakeet-tdt-0.6b-v3");
    manager().cancel_download(kParakeet);
    // Checked with no wait: cancel_download must not return before the fetch has left its loop.
    EXPECT_FALSE(fetching.load());
    ASSERT_EQ(running->wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(running->get().ok());
    EXPECT_EQ(events(kDownloadCancelledEvent).size(), 1u);
    EXPECT_TRUE(events(kDownloadCompleteEvent).empty());
    EXPECT_FALSE(info(kParakeet).is_downloaded);
    EXPECT_FALSE(info(kParakeet).is_downloading);

    sorvi::testing::LogCapture logs;
    fetch_with([](const TransducerFetchProgress&) -> Result<bool> {
        return err(std::string("Failed to download Encoder.mlmodelc/model.onnx: HTTP status 404"));
    });
    // Makes the app anew once the option has changed, so that the download below runs with the
    // failing fetch instead of the first one.
    make_app(dir_ / "data");
    auto failed = manager().download_model(kParakeet);
    ASSERT_FALSE(failed.ok());
    // The manager puts its own prefix before the engine's reason, which is kept word for word.
    EXPECT_EQ(failed.error(), "Failed to download model: Failed to download Encoder.mlmodelc/model.onnx: HTTP status 404");
    const auto lines = logs.find("Download of model parakeet-tdt-0.6b-v3 from ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::Error);
    // The engine fetches from its own source, not the loopback server. The log names that address,
    // and the test compares just its last part.
    EXPECT_THAT(lines[0].message, ::testing::HasSubstr("/zarn/parakeet-tdt-0.6b-v3-coreml failed: " + failed.error()));
    EXPECT_FALSE(info(kParakeet).is_downloading);
    // Another try is allowed.
    EXPECT_EQ(manager().download_model(kParakeet).error(), failed.error());
}

}  // namespace
}  // namespace sorvi::managers::testing
