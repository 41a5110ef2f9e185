#pragma once
// The clipboard layer on the GTK clipboard (the CLIPBOARD and PRIMARY selections). Main thread
// only, apart from transfers_served(). Contents we offer stay served by our event loop while it
// runs; at exit the clipboard's go to the clipboard manager, where the desktop runs one.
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
    Status write_text(const std::string& text, Selection selection) override;
    void snapshot(Selection selection, std::function<void(ClipboardSnapshot)> done) override;
    Status restore(const ClipboardSnapshot& snapshot, Selection selection) override;
    std::uint64_t transfers_served() const override { return served_->load(); }
    void keep_after_exit() override;

private:
    Status offer(ClipboardSnapshot contents, bool as_text, Selection selection);

    GdkDisplay* display_;
    // Shared with the offers, which GTK may drop after this layer is gone.
    std::shared_ptr<std::atomic<std::uint64_t>> served_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace sorvi::platform
