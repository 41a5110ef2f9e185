/*
 * Passes progress values from a producer to a waiting reader through a mutex-guarded queue. A
 * continuation writes and a stream reads, both pointing at the same channel, which ends once, with
 * or without an error. The emitter keeps one such pair and swaps in a fresh one after its channel
 * ends: the termination handler raises an atomic flag, and the emitter acts on it under its own
 * mutex. A reader still holding the old stream can drain what was queued there.
 */
#include "kestrowave/shared/progress.hpp"

#include <algorithm>
#include <atomic>

namespace kestrowave {

struct ProgressChannel {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<double> buffer;
    bool ended = false;
    std::optional<Error> error;
    std::function<void()> onTermination;

    // Ends the channel once; runs the termination handler outside the lock.
    void end(std::optional<Error> failure) {
        std::function<void()> handler;
        {
            std::lock_guard lock(mutex);
            // The first ending wins: a later finish, failure or cancel neither replaces the stored
            // error nor runs the handler again.
            if (ended) return;
            ended = true;
            error = std::move(failure);
            handler = std::move(onTermination);
            onTermination = nullptr;
        }
        changed.notify_all();
        if (handler) handler();
    }
};

void ProgressContinuation::yield(double value) {
    {
        std::lock_guard lock(channel_->mutex);
        // Values sent after the end are dropped, so the queue can only shrink from then on.
        if (channel_->ended) return;
        channel_->buffer.push_back(value);
    }
    channel_->changed.notify_all();
}

void ProgressContinuation::finish() { channel_->end(std::nullopt); }
void ProgressContinuation::finish(Error error) { channel_->end(std::move(error)); }

ProgressStream::Next ProgressStream::next(double& value, std::chrono::milliseconds timeout) {
    std::unique_lock lock(channel_->mutex);
    // The predicate is checked under the lock before and after each wait, so spurious wakeups are
    // absorbed and a value queued earlier returns at once.
    if (!channel_->changed.wait_for(lock, timeout, [&] { return !channel_->buffer.empty() || channel_->ended; }))
        return Next::timeout;
    // Queued values go out before the ending is reported: with 0.5 and 1.0 queued on a finished
    // channel, two calls return value and the third returns finished.
    if (!channel_->buffer.empty()) {
        value = channel_->buffer.front();
        channel_->buffer.pop_front();
        return Next::value;
    }
    return channel_->error ? Next::failed : Next::finished;
}

std::optional<Error> ProgressStream::error() const {
    std::lock_guard lock(channel_->mutex);
    return channel_->error;
}

bool ProgressStream::ended() const {
    std::lock_guard lock(channel_->mutex);
    return channel_->ended;
}

void ProgressStream::cancel() {
    {
        std::lock_guard lock(channel_->mutex);
        channel_->buffer.clear();
    }
    channel_->end(std::nullopt);
}

std::shared_ptr<ProgressEmitter> ProgressEmitter::make() {
    return std::shared_ptr<ProgressEmitter>(new ProgressEmitter());
}

void ProgressEmitter::apply_pending_reset_locked() {
    // The exchange reads and clears the flag in one step, so one ending causes one reset.
    if (!resetPending_->exchange(false)) return;
    continuation_.reset();
    streamStorage_.reset();
    isActive_ = false;
    ensure_locked();
}

ProgressStreamRef ProgressEmitter::ensure_locked() {
    if (streamStorage_) return streamStorage_;
    auto channel = std::make_shared<ProgressChannel>();
    ProgressContinuation continuation;
    continuation.channel_ = channel;
    auto stream = std::make_shared<ProgressStream>();
    stream->channel_ = channel;
    // The handler holds only the flag, so an emitter can go while its stream is open.
    std::weak_ptr<std::atomic<bool>> pending = resetPending_;
    // This can run while the emitter's mutex is held, as finishStream and failStream end the
    // channel under it. It must therefore only set the flag; locking the emitter here would
    // deadlock.
    channel->onTermination = [pending] {
        if (auto flag = pending.lock()) flag->store(true);
    };
    continuation_ = continuation;
    streamStorage_ = stream;
    isActive_ = true;
    // A new stream starts with 0 queued, so its reader has a value before any progress is
    // reported.
    continuation.yield(0.0);
    return stream;
}

ProgressStreamRef ProgressEmitter::ensureStream() {
    std::lock_guard lock(mutex_);
    apply_pending_reset_locked();
    return ensure_locked();
}

void ProgressEmitter::reportProgress(double p) {
    std::lock_guard lock(mutex_);
    apply_pending_reset_locked();
    if (!isActive_ || !continuation_) return;
    if (p <= 0)
        p = 0;
    else if (p > 1)
        p = 1;
    continuation_->yield(p);
}

void ProgressEmitter::finishStream() {
    std::lock_guard lock(mutex_);
    apply_pending_reset_locked();
    if (isActive_) {
        if (continuation_) {
            // The final 1.0 has to precede finish, because an ended channel refuses values.
            continuation_->yield(1.0);
            continuation_->finish();
        }
    } else if (!streamStorage_) {
        ensure_locked();
    }
    // Finishing runs the handler synchronously, so its flag is already visible here and the
    // replacement pair is in place before the mutex is released.
    apply_pending_reset_locked();
}

void ProgressEmitter::failStream(const Error& error) {
    std::lock_guard lock(mutex_);
    apply_pending_reset_locked();
    if (continuation_) continuation_->finish(error);
    apply_pending_reset_locked();
}

void ProgressEmitter::resetAfterTermination() {
    std::lock_guard lock(mutex_);
    // A flag left over from an earlier ending would make the next call throw away the pair built
    // below.
    resetPending_->store(false);
    continuation_.reset();
    streamStorage_.reset();
    isActive_ = false;
    ensure_locked();
}

bool ProgressEmitter::isActive() {
    std::lock_guard lock(mutex_);
    apply_pending_reset_locked();
    return isActive_;
}

bool ProgressEmitter::hasStream() {
    std::lock_guard lock(mutex_);
    apply_pending_reset_locked();
    return streamStorage_ != nullptr;
}

bool ProgressEmitter::hasContinuation() {
    std::lock_guard lock(mutex_);
    apply_pending_reset_locked();
    return continuation_.has_value();
}

}  // namespace kestrowave
