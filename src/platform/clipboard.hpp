#pragma once
// The desktop clipboard as the paste needs it: text in and out, and a snapshot of everything
// the current owner offers, so that an image or a file list the user copied comes back whole.
// The primary selection (what a middle click or, in terminals, Shift+Insert pastes) is a second
// clipboard of the same kind.
// Every call is made on the main thread; callbacks run on the main thread too (possibly before
// the call returns). The Linux implementation sits on the GTK clipboard; MemoryClipboard is
// the double.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace sorvi::platform {

// One format the owner offered: the target it was asked for, the type and element size it
// answered with, and the bytes.
struct ClipboardItem {
    std::string target;
    std::string type;
    int format = 8;
    std::string data;
    bool operator==(const ClipboardItem&) const = default;
};

// No items: the clipboard held nothing (or its owner did not answer in time).
struct ClipboardSnapshot {
    std::vector<ClipboardItem> items;
    bool empty() const { return items.empty(); }
};

enum class Selection { Clipboard, Primary };

class Clipboard {
public:
    virtual ~Clipboard() = default;
    // The clipboard's text, or an error when it holds no text or its owner does not answer.
    virtual void read_text(std::function<void(Result<std::string>)> done) = 0;
    // Takes the selection and offers the text.
    virtual Status write_text(const std::string& text, Selection selection) = 0;
    // Everything the owner offers except the protocol's own targets (TARGETS, TIMESTAMP,
    // MULTIPLE, SAVE_TARGETS). An owner silent for a second counts as holding nothing.
    virtual void snapshot(Selection selection, std::function<void(ClipboardSnapshot)> done) = 0;
    // Takes the selection and offers exactly what the snapshot holds; an empty snapshot is refused.
    virtual Status restore(const ClipboardSnapshot& snapshot, Selection selection) = 0;
    // How many times another application has fetched what we offer, either selection. Any thread.
    virtual std::uint64_t transfers_served() const = 0;
    // At exit: hands what we offer on the clipboard to the desktop's clipboard manager, where
    // one runs, so it outlives us. Nothing when we do not own the clipboard.
    virtual void keep_after_exit() = 0;
};

}  // namespace sorvi::platform
