#pragma once
// An unbounded many-to-one channel between threads. Sends never wait. The receiving side learns
// when every sender is gone; senders learn when the receiver is gone. `wake` lets another
// source of work (hotkey events beside commands) end a receiver's wait early.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace gruvo_keys {

enum class RecvStatus { Received, Timeout, Disconnected, Woken };

template <typename T>
class Channel {
    struct Core {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<T> queue;
        int senders = 0;
        bool receiver_alive = true;
        bool woken = false;
    };

public:
    class Receiver;

    class Sender {
    public:
        Sender() = default;
        Sender(const Sender& other) : core_(other.core_) { attach(); }
        Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
        Sender& operator=(Sender other) {
            std::swap(core_, other.core_);
            return *this;
        }
        ~Sender() { reset(); }

        // False when the receiver is gone (the value is dropped).
        bool send(T value) const {
            if (!core_) return false;
            {
                std::lock_guard lock(core_->mutex);
                if (!core_->receiver_alive) return false;
                core_->queue.push_back(std::move(value));
            }
            core_->ready.notify_one();
            return true;
        }
        // Ends the receiver's current or next wait with RecvStatus::Woken.
        void wake() const {
            if (!core_) return;
            {
                std::lock_guard lock(core_->mutex);
                core_->woken = true;
            }
            core_->ready.notify_one();
        }
        void reset() {
            if (!core_) return;
            {
                std::lock_guard lock(core_->mutex);
                --core_->senders;
            }
            core_->ready.notify_all();
            core_.reset();
        }
        explicit operator bool() const { return core_ != nullptr; }

    private:
        friend class Channel;
        explicit Sender(std::shared_ptr<Core> core) : core_(std::move(core)) { attach(); }
        void attach() {
            if (!core_) return;
            std::lock_guard lock(core_->mutex);
            ++core_->senders;
        }
        std::shared_ptr<Core> core_;
    };

    class Receiver {
    public:
        Receiver() = default;
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&& other) noexcept {
            if (this != &other) {
                reset();
                core_ = std::move(other.core_);
            }
            return *this;
        }
        Receiver(const Receiver&) = delete;
        Receiver& operator=(const Receiver&) = delete;
        ~Receiver() { reset(); }

        std::optional<T> try_recv() {
            std::lock_guard lock(core_->mutex);
            return pop();
        }
        // Waits until a value, the deadline, a wake or the last sender's end.
        RecvStatus recv_until(std::chrono::steady_clock::time_point deadline, std::optional<T>& out) {
            std::unique_lock lock(core_->mutex);
            while (true) {
                if ((out = pop())) return RecvStatus::Received;
                if (core_->woken) {
                    core_->woken = false;
                    return RecvStatus::Woken;
                }
                if (core_->senders == 0) return RecvStatus::Disconnected;
                if (core_->ready.wait_until(lock, deadline) == std::cv_status::timeout) {
                    if ((out = pop())) return RecvStatus::Received;
                    return RecvStatus::Timeout;
                }
            }
        }
        RecvStatus recv_timeout(std::chrono::steady_clock::duration timeout, std::optional<T>& out) {
            return recv_until(std::chrono::steady_clock::now() + timeout, out);
        }
        // A wake function that does not count as a sender, so it never keeps the channel open.
        std::function<void()> waker() const {
            return [weak = std::weak_ptr<Core>(core_)] {
                if (auto core = weak.lock()) {
                    {
                        std::lock_guard lock(core->mutex);
                        core->woken = true;
                    }
                    core->ready.notify_one();
                }
            };
        }
        void reset() {
            if (!core_) return;
            std::deque<T> dropped;
            {
                std::lock_guard lock(core_->mutex);
                core_->receiver_alive = false;
                dropped.swap(core_->queue);
            }
            core_.reset();
            // Values die here, outside the lock (a dropped request answers its requester).
        }

    private:
        friend class Channel;
        explicit Receiver(std::shared_ptr<Core> core) : core_(std::move(core)) {}
        std::optional<T> pop() {
            if (core_->queue.empty()) return std::nullopt;
            std::optional<T> value(std::move(core_->queue.front()));
            core_->queue.pop_front();
            return value;
        }
        std::shared_ptr<Core> core_;
    };

    static std::pair<Sender, Receiver> make() {
        auto core = std::make_shared<Core>();
        return {Sender(core), Receiver(core)};
    }
};

}  // namespace gruvo_keys
