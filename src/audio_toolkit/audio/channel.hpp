#pragma once
// The channels between the audio thread, the recorder's worker and its callers.
//
// - WakeSignal: lets the worker sleep until any of its channels has something for it; raising
//   it takes no lock, so the audio thread may raise it.
// - SampleChannel: unbounded multi-producer / single-consumer queue. Sending never blocks and
//   takes no lock (one node per item, linked with atomics), as the audio callback requires.
// - CommandChannel: unbounded queue for the rare commands of ordinary threads (mutex-guarded).
//   When its receiver goes, queued commands are destroyed at once, so a reply slot inside one
//   closes instead of leaving its waiter hanging.
// - OneShot: a one-slot reply channel; the receiver learns when the sender went away unsent.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/result.hpp"

namespace sorvi::audio_toolkit {

// The texts of a channel whose other end is gone.
inline constexpr const char* kSendOnClosedChannel = "sending on a closed channel";
inline constexpr const char* kReceiveOnClosedChannel = "receiving on a closed channel";

class WakeSignal {
public:
    // Take a ticket, look at the channels, then `wait(ticket)` if they were empty: a raise
    // between the two is not missed.
    std::uint32_t ticket() const { return seq_.load(std::memory_order_acquire); }
    void wait(std::uint32_t ticket) const { seq_.wait(ticket, std::memory_order_acquire); }
    void raise() {
        seq_.fetch_add(1, std::memory_order_release);
        seq_.notify_one();
    }

private:
    std::atomic<std::uint32_t> seq_{0};
};

namespace detail {

// Intrusive MPSC queue after Vyukov: push is wait-free, pop belongs to one consumer.
template <typename T>
class MpscQueue {
public:
    MpscQueue() : head_(new Node), tail_(head_.load()) {}
    ~MpscQueue() {
        while (pop()) {
        }
        delete tail_;
    }
    MpscQueue(const MpscQueue&) = delete;
    MpscQueue& operator=(const MpscQueue&) = delete;

    void push(T value) {
        Node* node = new Node;
        node->value.emplace(std::move(value));
        Node* prev = head_.exchange(node, std::memory_order_acq_rel);
        prev->next.store(node, std::memory_order_release);
    }

    std::optional<T> pop() {
        Node* tail = tail_;
        Node* next = tail->next.load(std::memory_order_acquire);
        if (!next) return std::nullopt;
        std::optional<T> value(std::move(next->value));
        next->value.reset();
        tail_ = next;
        delete tail;
        return value;
    }

private:
    struct Node {
        std::atomic<Node*> next{nullptr};
        std::optional<T> value;
    };
    std::atomic<Node*> head_;
    Node* tail_;
};

template <typename T>
struct SampleChannelState {
    explicit SampleChannelState(std::shared_ptr<WakeSignal> w) : wake(std::move(w)) {}
    detail::MpscQueue<T> queue;
    std::atomic<bool> receiver_alive{true};
    std::shared_ptr<std::atomic<std::uint64_t>> sent = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<WakeSignal> wake;
};

}  // namespace detail

// How many items a sample channel has taken so far. A command that carries this count lets
// the receiver handle it exactly after the items that were sent before it.
class SentCounter {
public:
    SentCounter() = default;
    explicit SentCounter(std::shared_ptr<const std::atomic<std::uint64_t>> count) : count_(std::move(count)) {}
    std::uint64_t value() const { return count_ ? count_->load(std::memory_order_acquire) : 0; }

private:
    std::shared_ptr<const std::atomic<std::uint64_t>> count_;
};

template <typename T>
class SampleSender {
public:
    SampleSender() = default;
    explicit SampleSender(std::shared_ptr<detail::SampleChannelState<T>> state) : state_(std::move(state)) {}
    // False when the receiver is gone (the value is dropped). Never blocks, takes no lock.
    bool send(T value) const {
        if (!state_ || !state_->receiver_alive.load(std::memory_order_acquire)) return false;
        state_->queue.push(std::move(value));
        state_->sent->fetch_add(1, std::memory_order_release);
        state_->wake->raise();
        return true;
    }
    SentCounter counter() const { return state_ ? SentCounter(state_->sent) : SentCounter(); }

private:
    std::shared_ptr<detail::SampleChannelState<T>> state_;
};

template <typename T>
class SampleReceiver {
public:
    explicit SampleReceiver(std::shared_ptr<detail::SampleChannelState<T>> state) : state_(std::move(state)) {}
    SampleReceiver(SampleReceiver&&) noexcept = default;
    SampleReceiver& operator=(SampleReceiver&&) noexcept = default;
    ~SampleReceiver() {
        if (state_) state_->receiver_alive.store(false, std::memory_order_release);
    }
    std::optional<T> try_recv() { return state_->queue.pop(); }

private:
    std::shared_ptr<detail::SampleChannelState<T>> state_;
};

template <typename T>
std::pair<SampleSender<T>, SampleReceiver<T>> make_sample_channel(std::shared_ptr<WakeSignal> wake) {
    auto state = std::make_shared<detail::SampleChannelState<T>>(std::move(wake));
    return {SampleSender<T>(state), SampleReceiver<T>(state)};
}

namespace detail {
template <typename T>
struct CommandChannelState {
    explicit CommandChannelState(std::shared_ptr<WakeSignal> w) : wake(std::move(w)) {}
    std::mutex mutex;
    std::deque<T> queue;
    bool receiver_alive = true;
    std::shared_ptr<WakeSignal> wake;
};
}  // namespace detail

template <typename T>
class CommandSender {
public:
    explicit CommandSender(std::shared_ptr<detail::CommandChannelState<T>> state) : state_(std::move(state)) {}
    Status send(T value) const {
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) return err(kSendOnClosedChannel);
            state_->queue.push_back(std::move(value));
        }
        state_->wake->raise();
        return {};
    }

private:
    std::shared_ptr<detail::CommandChannelState<T>> state_;
};

template <typename T>
class CommandReceiver {
public:
    explicit CommandReceiver(std::shared_ptr<detail::CommandChannelState<T>> state) : state_(std::move(state)) {}
    CommandReceiver(CommandReceiver&&) noexcept = default;
    CommandReceiver& operator=(CommandReceiver&&) noexcept = default;
    ~CommandReceiver() {
        if (!state_) return;
        std::deque<T> orphans;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            orphans.swap(state_->queue);
        }
        // `orphans` dies here, outside the lock.
    }
    std::optional<T> try_recv() {
        std::optional<T> value;
        std::lock_guard lock(state_->mutex);
        if (state_->queue.empty()) return value;
        value.emplace(std::move(state_->queue.front()));
        state_->queue.pop_front();
        return value;
    }

private:
    std::shared_ptr<detail::CommandChannelState<T>> state_;
};

template <typename T>
std::pair<CommandSender<T>, CommandReceiver<T>> make_command_channel(std::shared_ptr<WakeSignal> wake) {
    auto state = std::make_shared<detail::CommandChannelState<T>>(std::move(wake));
    return {CommandSender<T>(state), CommandReceiver<T>(state)};
}

namespace detail {
template <typename T>
struct OneShotState {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<T> value;
    bool sender_gone = false;
};
}  // namespace detail

template <typename T>
class OneShotSender {
public:
    explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&& other) noexcept {
        close();
        state_ = std::move(other.state_);
        return *this;
    }
    OneShotSender(const OneShotSender&) = delete;
    OneShotSender& operator=(const OneShotSender&) = delete;
    ~OneShotSender() { close(); }

    // Fills the slot once; later sends are ignored.
    void send(T value) {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->value && !state_->sender_gone) state_->value.emplace(std::move(value));
        }
        state_->ready.notify_all();
    }

private:
    void close() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->sender_gone = true;
        }
        state_->ready.notify_all();
        state_.reset();
    }
    std::shared_ptr<detail::OneShotState<T>> state_;
};

template <typename T>
class OneShotReceiver {
public:
    explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
    // Waits for the value; an error once the sender is gone without sending.
    Result<T> recv() {
        std::unique_lock lock(state_->mutex);
        state_->ready.wait(lock, [&] { return state_->value.has_value() || state_->sender_gone; });
        if (!state_->value) return err(kReceiveOnClosedChannel);
        T value = std::move(*state_->value);
        state_->value.reset();
        return value;
    }

private:
    std::shared_ptr<detail::OneShotState<T>> state_;
};

template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
    auto state = std::make_shared<detail::OneShotState<T>>();
    return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace sorvi::audio_toolkit
