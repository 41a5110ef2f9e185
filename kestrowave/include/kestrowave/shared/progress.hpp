#pragma once
// Progress of long transcriptions as a stream of fractions from 0.0 to 1.0. The stream buffers
// without limit for its one reader and ends either normally or with an error.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "kestrowave/error.hpp"

namespace kestrowave {

class ProgressStream;

// The write end. Yielding into an ended stream drops the value.
class ProgressContinuation {
public:
    void yield(double value);
    void finish();
    void finish(Error error);

private:
    friend class ProgressStream;
    friend class ProgressEmitter;
    std::shared_ptr<struct ProgressChannel> channel_;
};

// The read end, shared by every caller that asks the emitter for its stream.
class ProgressStream {
public:
    enum class Next { value, finished, failed, timeout };
    // Waits at most `timeout` for the next value or the end.
    Next next(double& value, std::chrono::milliseconds timeout);
    // The error the stream ended with, when it ended with one.
    std::optional<Error> error() const;
    bool ended() const;
    // The reader stops listening: the stream ends and its termination handler runs.
    void cancel();

private:
    friend class ProgressEmitter;
    std::shared_ptr<struct ProgressChannel> channel_;
};

using ProgressStreamRef = std::shared_ptr<ProgressStream>;

class ProgressEmitter : public std::enable_shared_from_this<ProgressEmitter> {
public:
    static std::shared_ptr<ProgressEmitter> make();

    ProgressStreamRef ensureStream();
    void reportProgress(double fraction);
    void finishStream();
    // The failure path of a long transcription: ends the current stream with `error` when one
    // exists, without yielding 1.0.
    void failStream(const Error& error);
    void resetAfterTermination();

    bool isActive();
    bool hasStream();
    bool hasContinuation();

private:
    ProgressEmitter() = default;
    ProgressStreamRef ensure_locked();
    void apply_pending_reset_locked();

    std::mutex mutex_;
    std::optional<ProgressContinuation> continuation_;
    ProgressStreamRef streamStorage_;
    bool isActive_ = false;
    // Set by the termination handler; the reset runs at the emitter's next operation, never
    // inside the call that ended the stream.
    std::shared_ptr<std::atomic<bool>> resetPending_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace kestrowave
