/*
 * Plays a speech engine's C functions from scripted answers and tracks the load state, the calls
 * and the ownership of result records. The table's callables go to State methods and share it with
 * the double, so scripting and counters reach tables already handed out. Loading must succeed
 * before transcription draws on the script; until then it yields a failure record. Records enter
 * the outstanding set when given out and leave it when freed. One mutex guards the shared fields,
 * but test hooks run with it released, so they may call back into the double.
 */
#include "support/kestrowave_double.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <utility>

namespace sorvi::testing {

struct KestrowaveDouble::State {
    mutable std::mutex mutex;
    bool ready = false;
    std::vector<std::int32_t> init_answers{0};
    std::size_t next_init = 0;
    std::function<void()> init_hook;
    std::vector<Reply> replies{Reply::transcript("")};
    std::size_t next_reply = 0;
    std::function<Reply(const std::string&)> transcribe_handler;

    // Answered as it stands and independent of `ready`, so a test can have models present with
    // nothing loaded.
    std::int32_t models_present = 0;

    int available_calls = 0;
    int init_calls = 0;
    int transcribe_calls = 0;
    std::vector<std::string> paths;
    // The records the caller still owes; a pointer missing from here is not released.
    std::set<KestrowaveResult*> outstanding;
    int freed = 0;
    int invalid_frees = 0;

    // Records a test never gave back go with the double.
    ~State() {
        // Runs when the double and the last copy of its table are gone, since both keep the state
        // alive.
        for (KestrowaveResult* record : outstanding) {
            std::free(record->text);
            std::free(record->error);
            std::free(record);
        }
    }

    std::int32_t is_available() {
        std::lock_guard lock(mutex);
        ++available_calls;
        return ready ? 1 : 0;
    }

    // Works in two locked stages with the hook between them. A hook can therefore block to imitate
    // a slow load while other threads go on using the double. Calls that find the engine ready are
    // still counted, but skip the hook and use up no scripted answer.
    std::int32_t init() {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex);
            ++init_calls;
            if (ready) return 1;
            // Copied under the lock, so on_init() can replace the hook while this copy runs.
            hook = init_hook;
        }
        if (hook) hook();
        std::lock_guard lock(mutex);
        if (ready) return 1;  // another load finished meanwhile
        // With answers {0, 1}, the first call returns 0 and the second returns 1 and makes the
        // engine ready. The last answer repeats, and an empty list answers 0.
        const std::int32_t answer = init_answers.empty() ? 0 : init_answers[std::min(next_init, init_answers.size() - 1)];
        ++next_init;
        // Only 1 counts as loaded; other answers are passed back and leave the engine unready.
        if (answer == 1) ready = true;
        return answer;
    }

    // Picks the reply in a fixed order: not ready, handler, scripted list, empty transcript. A
    // call made before loading is still counted and its path kept, but it uses up no scripted
    // reply.
    KestrowaveResult* transcribe(const char* path) {
        std::function<Reply(const std::string&)> handler;
        std::optional<Reply> reply;
        // A null path is recorded as an empty string, as std::string cannot be built from null.
        const std::string text_path = path ? path : "";
        {
            std::lock_guard lock(mutex);
            ++transcribe_calls;
            paths.push_back(text_path);
            if (!ready) reply = Reply::failure(kNotInitialized);
            else if (transcribe_handler) handler = transcribe_handler;
            else if (!replies.empty()) reply = replies[std::min(next_reply++, replies.size() - 1)];
            else reply = Reply::transcript("");
        }
        // Still empty only when the handler was chosen above.
        if (!reply) reply = handler(text_path);
        KestrowaveResult* record = make_record(*reply);
        std::lock_guard lock(mutex);
        // Registered before the pointer is returned, so an immediate free finds it.
        outstanding.insert(record);
        return record;
    }

    void free_result(KestrowaveResult* record) {
        if (record == nullptr) return;
        {
            std::lock_guard lock(mutex);
            // Erasing under the lock lets just one caller claim a record, so the memory can be
            // released after unlocking.
            if (outstanding.erase(record) == 0) {
                ++invalid_frees;
                return;  // not ours to release
            }
            ++freed;
        }
        std::free(record->text);
        std::free(record->error);
        std::free(record);
    }

    // The zeroed record leaves the unused string null and `success` at 0 on failure. strdup
    // allocates with malloc, matching std::free, and stops at the first NUL in the text.
    static KestrowaveResult* make_record(const Reply& reply) {
        auto* record = static_cast<KestrowaveResult*>(std::calloc(1, sizeof(KestrowaveResult)));
        if (record == nullptr) throw std::bad_alloc();
        if (reply.success) {
            record->text = strdup(reply.text.c_str());
            record->confidence = reply.confidence;
            record->rtfx = reply.rtfx;
            record->success = 1;
        } else {
            record->error = strdup(reply.error.c_str());
        }
        return record;
    }
};

KestrowaveDouble::Reply KestrowaveDouble::Reply::transcript(std::string text, float confidence, float rtfx) {
    return Reply{true, std::move(text), {}, confidence, rtfx};
}

KestrowaveDouble::Reply KestrowaveDouble::Reply::failure(std::string error) {
    return Reply{false, {}, std::move(error), 0.0f, 0.0f};
}

KestrowaveDouble::KestrowaveDouble() : state_(std::make_shared<State>()) {}

kestrowave::KestrowaveApi KestrowaveDouble::api() const {
    // Captures the shared pointer and not `this`, so the table may outlive the double.
    auto state = state_;
    return kestrowave::KestrowaveApi{
        .is_kestrowave_available = [state] { return state->is_available(); },
        .init_kestrowave_asr = [state] { return state->init(); },
        .kestrowave_transcribe_file = [state](const char* path) { return state->transcribe(path); },
        .free_kestrowave_result = [state](KestrowaveResult* record) { state->free_result(record); },
        .kestrowave_models_present =
            [state] {
                std::lock_guard lock(state->mutex);
                return state->models_present;
            },
    };
}

// Restarts the answers but leaves `ready` alone: once a load has succeeded, new answers are not
// drawn.
void KestrowaveDouble::script_init(std::vector<std::int32_t> answers) {
    std::lock_guard lock(state_->mutex);
    state_->init_answers = std::move(answers);
    state_->next_init = 0;
}

void KestrowaveDouble::script_models_present(bool present) {
    std::lock_guard lock(state_->mutex);
    state_->models_present = present ? 1 : 0;
}

// An empty function removes the hook.
void KestrowaveDouble::on_init(std::function<void()> hook) {
    std::lock_guard lock(state_->mutex);
    state_->init_hook = std::move(hook);
}

// Has no effect while a handler is set, as the handler is chosen first. An empty list gives empty
// transcripts.
void KestrowaveDouble::script_transcriptions(std::vector<Reply> replies) {
    std::lock_guard lock(state_->mutex);
    state_->replies = std::move(replies);
    state_->next_reply = 0;
}

// Passing an empty function returns to the scripted replies at the position they had reached.
void KestrowaveDouble::on_transcribe(std::function<Reply(const std::string& path)> handler) {
    std::lock_guard lock(state_->mutex);
    state_->transcribe_handler = std::move(handler);
}

bool KestrowaveDouble::ready() const {
    std::lock_guard lock(state_->mutex);
    return state_->ready;
}

int KestrowaveDouble::available_calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->available_calls;
}

int KestrowaveDouble::init_calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->init_calls;
}

int KestrowaveDouble::transcribe_calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->transcribe_calls;
}

// Returns a copy made under the lock, so the caller can walk it while other threads transcribe.
std::vector<std::string> KestrowaveDouble::transcribed_paths() const {
    std::lock_guard lock(state_->mutex);
    return state_->paths;
}

// Zero once the caller has returned everything; after three transcriptions and two frees it is 1.
int KestrowaveDouble::outstanding_results() const {
    std::lock_guard lock(state_->mutex);
    return static_cast<int>(state_->outstanding.size());
}

int KestrowaveDouble::freed_results() const {
    std::lock_guard lock(state_->mutex);
    return state_->freed;
}

int KestrowaveDouble::invalid_frees() const {
    std::lock_guard lock(state_->mutex);
    return state_->invalid_frees;
}

}  // namespace sorvi::testing
