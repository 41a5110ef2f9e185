#pragma once
// A key-event source a test drives: each event it sends reaches the hotkey manager (or the key
// capture) as the X11 listener would deliver it. The script counts the sources alive, so a test
// can prove that nothing is left behind.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "gruvo_keys/channel.hpp"
#include "gruvo_keys/listener.hpp"
#include "gruvo_keys/manager.hpp"

namespace sorvi::testing {

class KeyScript : public std::enable_shared_from_this<KeyScript> {
public:
    // Sends to the newest source; false when there is none.
    bool send(const gruvo_keys::KeyEvent& event) {
        std::lock_guard lock(mutex_);
        return sender_.send(event);
    }
    bool key(gruvo_keys::Modifiers held, gruvo_keys::Key key, bool down) {
        return send({std::nullopt, held, down, key});
    }
    // A modifier key going down or up; `held` is the state after it.
    bool modifier(gruvo_keys::Modifiers flag, gruvo_keys::Modifiers held, bool down) {
        return send({flag, held, down, std::nullopt});
    }

    int alive() const { return alive_.load(); }
    int created() const { return created_.load(); }
    std::shared_ptr<gruvo_keys::BlockingHotkeys> blocking() const {
        std::lock_guard lock(mutex_);
        return blocking_;
    }
    // The next sources fail to start with this error.
    void fail_with(std::optional<gruvo_keys::GruvoKeysError> error) {
        std::lock_guard lock(mutex_);
        failure_ = std::move(error);
    }

    gruvo_keys::GkResult<std::unique_ptr<gruvo_keys::KeyEventSource>> make_source(
        std::shared_ptr<gruvo_keys::BlockingHotkeys> blocking) {
        std::lock_guard lock(mutex_);
        if (failure_) return sorvi::err(*failure_);
        auto [sender, receiver] = gruvo_keys::Channel<gruvo_keys::KeyEvent>::make();
        sender_ = std::move(sender);
        blocking_ = std::move(blocking);
        ++created_;
        return std::unique_ptr<gruvo_keys::KeyEventSource>(new Source(std::move(receiver), shared_from_this()));
    }
    gruvo_keys::ListenerFactory factory() {
        return [self = shared_from_this()](std::shared_ptr<gruvo_keys::BlockingHotkeys> blocking) {
            return self->make_source(std::move(blocking));
        };
    }

private:
    class Source final : public gruvo_keys::KeyEventSource {
    public:
        Source(gruvo_keys::Channel<gruvo_keys::KeyEvent>::Receiver receiver, std::shared_ptr<KeyScript> script)
            : receiver_(std::move(receiver)), script_(std::move(script)) {
            ++script_->alive_;
        }
        ~Source() override { --script_->alive_; }
        std::optional<gruvo_keys::KeyEvent> try_recv() override { return receiver_.try_recv(); }
        gruvo_keys::RecvStatus recv_timeout(std::chrono::milliseconds timeout,
                                            std::optional<gruvo_keys::KeyEvent>& out) override {
            auto status = receiver_.recv_timeout(timeout, out);
            if (status != gruvo_keys::RecvStatus::Disconnected) return status;
            // A newer source took the script over: this one reads as an idle keyboard.
            std::this_thread::sleep_for(timeout);
            return gruvo_keys::RecvStatus::Timeout;
        }

    private:
        gruvo_keys::Channel<gruvo_keys::KeyEvent>::Receiver receiver_;
        std::shared_ptr<KeyScript> script_;
    };

    mutable std::mutex mutex_;
    gruvo_keys::Channel<gruvo_keys::KeyEvent>::Sender sender_;
    std::shared_ptr<gruvo_keys::BlockingHotkeys> blocking_;
    std::optional<gruvo_keys::GruvoKeysError> failure_;
    std::atomic<int> alive_{0}, created_{0};
};

}  // namespace sorvi::testing
