#pragma once
// A scripted stand-in for the transducer engine's C interface, behind the same table the
// program takes (kestrowave/api.hpp). It keeps the interface's contract: not ready until a load
// answers 1 and ready from then on (later loads answer 1 at once), transcriptions before that
// fail with the not-initialised message, every record is a fresh C allocation that must come
// back through the table's free function. Tests script the answers and look at the calls:
//
//     sorvi::testing::KestrowaveDouble engine;
//     engine.script_init({1});                                     // the load succeeds
//     engine.script_transcriptions({KestrowaveDouble::Reply::text("hello")});
//     kestrowave::KestrowaveApi api = engine.api();                // hand this to the manager
//     ...
//     EXPECT_EQ(engine.transcribe_calls(), 1);
//     EXPECT_EQ(engine.outstanding_results(), 0);                  // every record was freed
//
// Safe to use from several threads; hooks run without the double's lock held, so a hook may
// block until the test releases it.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kestrowave/api.hpp"

namespace sorvi::testing {

class KestrowaveDouble {
public:
    // The outcome of one transcription as the record will carry it.
    struct Reply {
        bool success = true;
        std::string text;   // the transcript on success
        std::string error;  // the failure message otherwise
        float confidence = 0.0f;
        float rtfx = 0.0f;

        static Reply transcript(std::string text, float confidence = 0.9f, float rtfx = 0.1f);
        static Reply failure(std::string error);
    };

    static constexpr const char* kNotInitialized =
        "Kestrowave ASR is not initialized. Call init_kestrowave_asr() first.";

    KestrowaveDouble();

    // The table bound to this double; copies keep the double's state alive.
    kestrowave::KestrowaveApi api() const;

    // ---- scripting
    // Answers of the load calls made while not ready, in order; the last one repeats once the
    // list is used up. Default {0}: the engine cannot be prepared.
    void script_init(std::vector<std::int32_t> answers);
    // What kestrowave_models_present answers from now on. Default: absent (0).
    void script_models_present(bool present);
    // Runs inside every load call made while not ready, before it answers.
    void on_init(std::function<void()> hook);
    // Replies of the transcriptions made while ready, in order; the last one repeats. Default:
    // one success with an empty transcript.
    void script_transcriptions(std::vector<Reply> replies);
    // Computes each reply instead of the script; runs inside the call, while the file exists.
    void on_transcribe(std::function<Reply(const std::string& path)> handler);

    // ---- observation
    bool ready() const;
    int available_calls() const;
    int init_calls() const;
    int transcribe_calls() const;
    // The path of every transcription call, in order.
    std::vector<std::string> transcribed_paths() const;
    // Records handed out and not given back yet.
    int outstanding_results() const;
    int freed_results() const;
    // Frees of a pointer this double never handed out, or handed out and already freed.
    int invalid_frees() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace sorvi::testing
