// A stop requested while an engine with several graphs loads ends the load before its next
// graph opens, so quitting during a load waits for one graph at most, never for the whole model.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "engine_fixture.hpp"
#include "log/log.hpp"
#include "tarsel/engine_error.hpp"
#include "tarsel/engines/moonshine/engine.hpp"
#include "tarsel/engines/moonshine/streaming_engine.hpp"
#include "tarsel/engines/parakeet/engine.hpp"

namespace tarsel {
namespace {

using testing::engine_fixture;

// Records every log line and requests the stop when a line containing `trigger` is written:
// the moment a given graph is being opened, without any hook in the engines.
class StopOnLine : public sorvi::log::Sink {
public:
    StopOnLine(std::string trigger, std::stop_source stop) : trigger_(std::move(trigger)), stop_(std::move(stop)) {}
    bool enabled(sorvi::log::Level, std::string_view) const override { return true; }
    void write(sorvi::log::Level, std::string_view, std::string_view message) override {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(message);
        if (message.find(trigger_) != std::string_view::npos) stop_.request_stop();
    }
    bool logged(const std::string& text) const {
        std::lock_guard lock(mutex_);
        for (const auto& line : lines_)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

private:
    std::string trigger_;
    std::stop_source stop_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

struct StopCase {
    const char* family;
    // Loads the family's fixture with the token: the error's text (empty on success) and whether
    // the engine holds a model afterwards.
    std::function<std::pair<std::string, bool>(const std::stop_token&)> load;
    const char* while_opening;  // a line written while the first graph opens
    const char* next_graph;     // a line written once the next graph starts to open
};

template <typename Engine, typename... Args>
std::string load_text(Engine& engine, Args&&... args) {
    auto loaded = engine.load_model(std::forward<Args>(args)...);
    return loaded ? std::string() : loaded.error().message();
}

TEST(EngineLoadStop, AStopDuringTheFirstGraphEndsTheLoadBeforeTheNext) {
    const StopCase cases[] = {
        {"parakeet",
         [](const std::stop_token& stop) {
             ParakeetEngine engine;
             auto text = load_text(engine, engine_fixture("parakeet"), stop);
             return std::pair(text, engine.is_loaded());
         },
         "Model 'encoder-model' input", "decoder_joint-model"},
        {"moonshine",
         [](const std::stop_token& stop) {
             MoonshineEngine engine;
             auto text = load_text(engine, engine_fixture("moonshine"), MoonshineModelParams{}, stop);
             return std::pair(text, engine.is_loaded());
         },
         "Loading Moonshine encoder", "Loading Moonshine decoder"},
        {"moonshine streaming",
         [](const std::stop_token& stop) {
             MoonshineStreamingEngine engine;
             auto text = load_text(engine, engine_fixture("moonshine_streaming"), stop);
             return std::pair(text, engine.is_loaded());
         },
         "Loading session 'frontend'", "Loading session 'encoder'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.family);
        // Without a stop the same load succeeds (and writes the trigger line).
        {
            std::stop_source unused;
            auto sink = std::make_shared<StopOnLine>("\x01", unused);
            auto previous = sorvi::log::set_sink(sink);
            EXPECT_EQ(c.load({}), std::pair(std::string(), true));
            sorvi::log::set_sink(previous);
            EXPECT_TRUE(sink->logged(c.while_opening));
            EXPECT_TRUE(sink->logged(c.next_graph));
        }
        std::stop_source stop;
        auto sink = std::make_shared<StopOnLine>(c.while_opening, stop);
        auto previous = sorvi::log::set_sink(sink);
        const auto [text, loaded] = c.load(stop.get_token());
        sorvi::log::set_sink(previous);
        EXPECT_TRUE(stop.stop_requested());
        EXPECT_EQ(text, kLoadStopped);
        EXPECT_FALSE(loaded);
        EXPECT_FALSE(sink->logged(c.next_graph));
    }
}

TEST(EngineLoadStop, AParakeetEngineStoppedMidLoadKeepsItsModel) {
    ParakeetEngine engine;
    ASSERT_TRUE(engine.load_model(engine_fixture("parakeet")).ok());
    std::stop_source stop;
    stop.request_stop();
    auto again = engine.load_model(engine_fixture("parakeet"), stop.get_token());
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(), kLoadStopped);
    EXPECT_TRUE(engine.is_loaded());
    EXPECT_TRUE(engine.transcribe_samples(testing::tone(16000)).ok());
}

}  // namespace
}  // namespace tarsel
