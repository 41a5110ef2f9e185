#pragma once
// The clipboard double: contents in memory, every change recorded, and a way to play the
// application that fetches the contents. Thread-safe.
#include <atomic>
#include <mutex>
#include <optional>

#include "platform/clipboard.hpp"

namespace sorvi::platform {

class MemoryClipboard final : public Clipboard {
public:
    // Each change as a line ("clipboard write \"text\"", "primary restore [image/png]"); tests
    // compare them with the input double's lines.
    using Journal = std::function<void(std::string line)>;

    MemoryClipboard() = default;
    explicit MemoryClipboard(Journal journal) : journal_(std::move(journal)) {}

    void read_text(std::function<void(Result<std::string>)> done) override;
    Status write_text(const std::string& text, Selection selection) override;
    void snapshot(Selection selection, std::function<void(ClipboardSnapshot)> done) override;
    Status restore(const ClipboardSnapshot& snapshot, Selection selection) override;
    std::uint64_t transfers_served() const override { return served_.load(); }
    void keep_after_exit() override;

    // What an application that pastes now receives as text (none when no text is offered);
    // counts as a transfer.
    std::optional<std::string> fetch_text(Selection selection = Selection::Clipboard);
    // Sets the contents as another application would.
    void set_contents(ClipboardSnapshot contents, Selection selection = Selection::Clipboard);
    ClipboardSnapshot contents(Selection selection = Selection::Clipboard) const;
    // Makes the next writes (write_text and restore) fail with this text.
    void fail_writes(std::optional<std::string> error);

private:
    void note(std::string line);

    Journal journal_;
    mutable std::mutex mutex_;
    ClipboardSnapshot contents_[2];
    std::optional<std::string> write_error_;
    std::atomic<std::uint64_t> served_{0};
};

// The item a text write offers, as the double stores it.
ClipboardItem text_item(const std::string& text);

}  // namespace sorvi::platform
