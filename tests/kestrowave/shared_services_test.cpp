/*
 * Checks the logger, the host summary, the progress stream and the array cache that kestrowave
 * code shares. Log output is watched at two points: RecordingSink, installed for a test by
 * SinkScope, keeps what reaches the sorvi log, while StderrCapture collects what lands on fd 2.
 * The sink, fd 2 and the default subsystem belong to the whole process, so the tests that change
 * them put them back before they end. The progress tests read a stream through drain(), which
 * returns its values and tells how it ended.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "kestrowave/ml/aligned.hpp"
#include "kestrowave/shared/array_cache.hpp"
#include "kestrowave/shared/logging.hpp"
#include "kestrowave/shared/progress.hpp"
#include "kestrowave/shared/system_info.hpp"
#include "log/log.hpp"

namespace kestrowave {
namespace {

// Captures what is written to fd 2 while it lives.
class StderrCapture {
public:
    StderrCapture() {
        // Text buffered before the capture must go out to the real stderr first, or it would turn
        // up in the captured output.
        std::fflush(stderr);
        file_ = std::tmpfile();
        // Keeps the original stderr open under another descriptor, since dup2 closes whatever fd 2
        // referred to.
        saved_ = ::dup(2);
        ::dup2(::fileno(file_), 2);
    }
    // Call this once for each object: it puts fd 2 back, closes the saved descriptor and closes
    // the temporary file, which is deleted with that.
    std::string finish() {
        // Has to run while fd 2 still points at the file; after the switch back, buffered text
        // would go to the real stderr and be lost to the test.
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        std::string out;
        // fd 2 and file_ share one file offset, which the captured writes left at the end, so
        // reading has to start over from the beginning.
        std::rewind(file_);
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
        std::fclose(file_);
        return out;
    }

private:
    std::FILE* file_;
    int saved_;
};

// Accepts every level and target, so a test sees all that the logger passes on, in order of
// arrival.
class RecordingSink : public sorvi::log::Sink {
public:
    bool enabled(sorvi::log::Level, std::string_view) const override { return true; }
    void write(sorvi::log::Level level, std::string_view target, std::string_view message) override {
        // Several threads log at once in the host line test, and push_back on a shared vector
        // needs the lock. The tests read records without it, after the writing threads have been
        // joined.
        std::lock_guard lock(mutex);
        // The views are copied into strings because the text they point to need not outlive the
        // call.
        records.push_back({level, std::string(target), std::string(message)});
    }
    struct Record {
        sorvi::log::Level level;
        std::string target, message;
    };
    std::mutex mutex;
    std::vector<Record> records;
};

// The order of the members matters: sink must exist before the initializer of old installs it.
// set_sink returns the sink it replaces, and the destructor installs that one again.
struct SinkScope {
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::shared_ptr<sorvi::log::Sink> old = sorvi::log::set_sink(sink);
    ~SinkScope() { sorvi::log::set_sink(old); }
};

TEST(AppLogger, MirrorsWarningsAndWorseToStandardErrorOnly) {
    SinkScope scope;
    AppLogger logger("ASR");
    StderrCapture capture;
    logger.debug("d");
    logger.info("i");
    logger.notice("n");
    logger.warning("w");
    logger.error("e");
    logger.fault("two\nlines");
    std::string out = capture.finish();
    std::regex line(R"(\[\d{2}:\d{2}:\d{2}\.\d{3}\] \[(WARN|ERROR|FAULT)\] \[Kestrowave\.ASR\] )");
    // Counts prefixes, not lines: the fault message spans two lines but has one prefix, so
    // warning, error and fault make 3.
    EXPECT_EQ(std::distance(std::sregex_iterator(out.begin(), out.end(), line), std::sregex_iterator()), 3) << out;
    EXPECT_NE(out.find("[WARN] [Kestrowave.ASR] w\n"), std::string::npos);
    EXPECT_NE(out.find("[FAULT] [Kestrowave.ASR] two\nlines\n"), std::string::npos);
    EXPECT_EQ(out.find("] i\n"), std::string::npos);
    EXPECT_EQ(out.find("] n\n"), std::string::npos);
    // All six calls reach the sink, including the three that stay off stderr. The assertion also
    // guards the indexing below.
    ASSERT_EQ(scope.sink->records.size(), 6u);
    EXPECT_EQ(scope.sink->records[0].target, "kestrowave::ASR");
    EXPECT_EQ(scope.sink->records[2].level, sorvi::log::Level::Info);   // notice
    EXPECT_EQ(scope.sink->records[5].level, sorvi::log::Level::Error);  // fault
}

TEST(AppLogger, WarningReachesStandardErrorWhenTheLogDropsIt) {
    // No sink is installed during the call, so the text found below has to come from the logger's
    // own write to stderr.
    auto old = sorvi::log::set_sink(nullptr);
    StderrCapture capture;
    AppLogger("TDT").warning("still here");
    std::string out = capture.finish();
    sorvi::log::set_sink(old);
    EXPECT_NE(out.find("[WARN] [Kestrowave.TDT] still here\n"), std::string::npos);
}

TEST(AppLogger, LevelsAndDefaultSubsystem) {
    // A raw value outside the known levels, such as 6, gives an empty optional rather than the
    // nearest level.
    EXPECT_EQ(AppLogger::level_from_raw(3), AppLogger::Level::warning);
    EXPECT_FALSE(AppLogger::level_from_raw(6));
    EXPECT_EQ(AppLogger("ASR").subsystem(), "com.zarn.kestrowave");
    AppLogger before("A");
    // The default applies to loggers built afterwards. A logger takes its subsystem when it is
    // constructed, so the earlier one keeps the old value.
    AppLogger::setDefaultSubsystem("org.example.other");
    AppLogger after("B");
    AppLogger::setDefaultSubsystem("com.zarn.kestrowave");
    EXPECT_EQ(before.subsystem(), "com.zarn.kestrowave");
    EXPECT_EQ(after.subsystem(), "org.example.other");
}

// ---- host information

TEST(SystemInfo, SummaryKeepsItsFieldsInOrder) {
    std::string s = SystemInfo::summary();
    // The system and chip names may hold spaces, hence the loose patterns there, while the labels
    // and their order are fixed.
    std::regex shape(R"(^.+, arch=\S+, chip=.+, cores=\d+/\d+, mem=[\d.]+ (bytes|KB|MB|GB|TB), rosetta=false$)");
    EXPECT_TRUE(std::regex_match(s, shape)) << s;
}

TEST(SystemInfo, ChipAndOsFallbacks) {
    // The process id keeps test processes that run at the same time out of each other's directory.
    auto dir = std::filesystem::temp_directory_path() / ("kw-host-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "os-release") << "NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n";
    std::ofstream(dir / "cpuinfo-arm") << "processor\t: 0\nHardware\t: Board X\n";
    // The second path names a file that is never created, which forces the fallback chip name.
    SystemInfo::HostFacts facts{(dir / "os-release").string(), (dir / "none").string()};
    std::string s = SystemInfo::summary(facts);
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(s.rfind("Debian GNU/Linux 12 (bookworm) ", 0), 0u) << s;
    EXPECT_NE(s.find(", chip=UnknownChip, "), std::string::npos) << s;
    facts.cpuinfo_file = (dir / "cpuinfo-arm").string();
    EXPECT_NE(SystemInfo::summary(facts).find(", chip=Board X, "), std::string::npos);
    // With both keys present the model name wins; Hardware is used when there is no model name, as
    // in the file above.
    EXPECT_EQ(SystemInfo::chip_from_cpuinfo("model name\t: Fast CPU\nHardware : B\n"), "Fast CPU");
    std::filesystem::remove_all(dir);
    // Units step by 1024 and a whole number gets no decimals: 3 << 29 bytes is 1.5 times 2^30,
    // hence 1.5 GB, while 512 << 20 is below 2^30 and stays in MB.
    EXPECT_EQ(SystemInfo::format_memory(16ull << 30), "16 GB");
    EXPECT_EQ(SystemInfo::format_memory(3ull << 29), "1.5 GB");
    EXPECT_EQ(SystemInfo::format_memory(512ull << 20), "512 MB");
    EXPECT_TRUE(SystemInfo::currentResidentMemoryBytes());
}

TEST(SystemInfo, ConcurrentFirstCallsLogOneHostLine) {
    SinkScope scope;
    AppLogger logger("DownloadUtils");
    std::vector<std::thread> threads;
    SystemInfo::SystemInfoReporter reporter;
    // Eight threads race for the first call, and a ninth call follows after the join; together
    // they may log the host line once.
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { reporter.logOnce(logger); });
    for (auto& t : threads) t.join();
    reporter.logOnce(logger);
    int lines = 0;
    for (auto& r : scope.sink->records)
        if (r.message.rfind("Host environment: ", 0) == 0) ++lines;
    EXPECT_EQ(lines, 1);
}

// ---- progress stream

std::vector<double> drain(ProgressStream& s, ProgressStream::Next* end = nullptr) {
    std::vector<double> values;
    double v;
    while (true) {
        auto n = s.next(v, std::chrono::milliseconds(200));
        if (n != ProgressStream::Next::value) {
            if (end) *end = n;
            return values;
        }
        values.push_back(v);
    }
}

TEST(ProgressEmitter, BufferedValuesReachALateReaderThenTheEnd) {
    auto emitter = ProgressEmitter::make();
    auto stream = emitter->ensureStream();
    EXPECT_EQ(emitter->ensureStream(), stream);
    emitter->reportProgress(0.25);
    emitter->reportProgress(1.7);
    emitter->reportProgress(-0.2);
    emitter->finishStream();
    ProgressStream::Next end;
    // A stream opens with 0.0, then come 0.25, 1.7 clamped to 1.0 and -0.2 clamped to 0.0, and
    // finishing adds a last 1.0. Values may fall, as no rising order is forced.
    EXPECT_EQ(drain(*stream, &end), (std::vector<double>{0.0, 0.25, 1.0, 0.0, 1.0}));
    EXPECT_EQ(end, ProgressStream::Next::finished);
    // The reset made a fresh, active stream with 0.0 waiting.
    EXPECT_TRUE(emitter->isActive());
    auto fresh = emitter->ensureStream();
    EXPECT_NE(fresh, stream);
    double v = -1;
    EXPECT_EQ(fresh->next(v, std::chrono::milliseconds(100)), ProgressStream::Next::value);
    EXPECT_EQ(v, 0.0);
}

TEST(ProgressEmitter, FailureEndsTheStreamWithTheErrorAndNoOne) {
    auto emitter = ProgressEmitter::make();
    auto stream = emitter->ensureStream();
    emitter->reportProgress(0.5);
    emitter->failStream(Error{"ASRError", 5, "boom"});
    ProgressStream::Next end;
    // Values buffered before the failure are still delivered, but the closing 1.0 of a normal
    // finish is not added.
    EXPECT_EQ(drain(*stream, &end), (std::vector<double>{0.0, 0.5}));
    EXPECT_EQ(end, ProgressStream::Next::failed);
    EXPECT_EQ(stream->error()->description, "boom");
}

TEST(ProgressEmitter, FinishWithoutAStreamMakesOneAndEndsNothing) {
    auto emitter = ProgressEmitter::make();
    EXPECT_FALSE(emitter->isActive());
    emitter->reportProgress(0.3);  // nothing to report into
    emitter->finishStream();
    EXPECT_TRUE(emitter->isActive());
    auto stream = emitter->ensureStream();
    EXPECT_FALSE(stream->ended());
    double v;
    EXPECT_EQ(stream->next(v, std::chrono::milliseconds(100)), ProgressStream::Next::value);
    EXPECT_EQ(v, 0.0);
    // The timeout shows that neither the 0.3 reported before there was a stream nor a final 1.0
    // was queued.
    EXPECT_EQ(stream->next(v, std::chrono::milliseconds(20)), ProgressStream::Next::timeout);
}

TEST(ProgressEmitter, AReaderThatStopsListeningGetsAFreshStreamNextTime) {
    auto emitter = ProgressEmitter::make();
    auto stream = emitter->ensureStream();
    stream->cancel();
    // A cancelled stream is not handed out again, although the emitter never finished it.
    auto next = emitter->ensureStream();
    EXPECT_NE(next, stream);
    EXPECT_FALSE(next->ended());
}

// ---- array cache

TEST(MLArrayCache, HandsOutLastReturnedFirstAndZeroesFloats) {
    MLArrayCache cache;
    auto a = cache.getArray({1, 8}, MultiArrayDataType::float32).value();
    // A miss creates the array but no key; in this test the key comes with the first return.
    EXPECT_EQ(cache.keys(), 0u);
    auto b = cache.getArray({1, 8}, MultiArrayDataType::float32).value();
    a->set(3, 5.0);
    cache.returnArray(a);
    cache.returnArray(b);
    // The cache works as a stack for each key: b went back last, so it comes out first, and a
    // follows.
    EXPECT_EQ(cache.getArray({1, 8}, MultiArrayDataType::float32).value(), b);
    auto again = cache.getArray({1, 8}, MultiArrayDataType::float32).value();
    EXPECT_EQ(again, a);
    EXPECT_EQ(again->get(3), 0.0);
    auto ints = cache.getArray({1}, MultiArrayDataType::int32).value();
    ints->set(0, 42);
    cache.returnArray(ints);
    // Integer arrays come back with their old contents, unlike floats, so whoever takes one must
    // fill it.
    EXPECT_EQ(cache.getArray({1}, MultiArrayDataType::int32).value()->get(0), 42.0);
}

TEST(MLArrayCache, PerKeyLimitFollowsTheNumberOfKeys) {
    MLArrayCache cache;
    std::vector<std::pair<Shape, MultiArrayDataType>> shapes;
    for (std::int64_t i = 1; i <= 150; ++i) shapes.push_back({{i}, MultiArrayDataType::int32});
    cache.preWarm(shapes);  // more than 100 shapes: nothing allocated, 150 empty keys
    EXPECT_EQ(cache.keys(), 150u);
    EXPECT_EQ(cache.cached({1}, MultiArrayDataType::int32), 0u);
    cache.returnArray(ANEOptimizer::createANEAlignedArray({1}, MultiArrayDataType::int32).value());
    EXPECT_EQ(cache.cached({1}, MultiArrayDataType::int32), 0u);  // limit 100 / 150 = 0

    MLArrayCache small;
    std::vector<std::pair<Shape, MultiArrayDataType>> hundred;
    for (std::int64_t i = 1; i <= 100; ++i) hundred.push_back({{i}, MultiArrayDataType::int32});
    // With 100 keys the limit is 100 / 100 = 1, which the pre-warmed array already uses up.
    small.preWarm(hundred);  // one array per key
    EXPECT_EQ(small.cached({7}, MultiArrayDataType::int32), 1u);
    small.returnArray(ANEOptimizer::createANEAlignedArray({7}, MultiArrayDataType::int32).value());
    EXPECT_EQ(small.cached({7}, MultiArrayDataType::int32), 1u);  // limit 1 reached: dropped
}

TEST(MLArrayCache, PreWarmReplacesListsAndToleratesNoShapes) {
    SinkScope scope;
    MLArrayCache cache;
    cache.preWarm({});
    EXPECT_EQ(cache.keys(), 0u);
    ASSERT_FALSE(scope.sink->records.empty());
    EXPECT_EQ(scope.sink->records.back().message, "Pre-warming cache with 0 shapes");
    cache.preWarm({{{1, 240000}, MultiArrayDataType::float32}, {{1}, MultiArrayDataType::int32},
                   {{2, 1, 640}, MultiArrayDataType::float32}});
    EXPECT_EQ(cache.cached({1, 240000}, MultiArrayDataType::float32), 5u);
    cache.returnArray(ANEOptimizer::createANEAlignedArray({1}, MultiArrayDataType::int32).value());
    // Three keys allow 100 / 3 = 33 arrays each, so the returned one joins the five from
    // pre-warming.
    EXPECT_EQ(cache.cached({1}, MultiArrayDataType::int32), 6u);
    // Pre-warming a key again replaces its list, so six arrays become five and not eleven.
    cache.preWarm({{{1}, MultiArrayDataType::int32}});
    EXPECT_EQ(cache.cached({1}, MultiArrayDataType::int32), 5u);
    // An impossible shape is logged and skipped.
    StderrCapture capture;
    // 2^40 times 2^20 floats of 4 bytes come to 2^62 bytes: the size still fits in 64 bits, but no
    // allocation can provide it.
    cache.preWarm({{{std::int64_t{1} << 40, std::int64_t{1} << 20}, MultiArrayDataType::float32}});
    std::string out = capture.finish();
    EXPECT_NE(out.find("Failed to pre-warm shape [1099511627776, 1048576]: Failed to allocate ANE-aligned memory"),
              std::string::npos)
        << out;
}

}  // namespace
}  // namespace kestrowave
