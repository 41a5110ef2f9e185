#pragma once
// The clipboard layer on the GTK clipboard (the CLIPBOARD selection). Main thread only, apart
// from transfers_served(). Contents we offer stay served by our event loop while it runs.
#include <atomic>
#include <memory>

#include "platform/clipboard.hpp"

typedef struct _GdkDisplay GdkDisplay;

namespace sorvi::platform {

class GtkClipboardLayer final : public Clipboard {
public:
    // No display: the default one, looked up at each call.
    explicit GtkClipboardLayer(GdkDisplay* display = nullptr);

    void read_text(std::function<void(Result<std::string>)> done) override;
    Status write_text(const std::string& text) override;
    void snapshot(std::function<void(ClipboardSnapshot)> done) override;
    Status restore(const ClipboardSnapshot& snapshot) override;
    std::uint64_t transfers_served() const override { return served_->load(); }

private:
    Status offer(ClipboardSnapshot contents, bool as_text);

    GdkDisplay* display_;
    // Shared with the offers, which GTK may drop after this layer is gone.
    std::shared_ptr<std::atomic<std::uint64_t>> served_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace sorvi::platform
