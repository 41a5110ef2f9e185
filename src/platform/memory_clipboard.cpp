/*
 * Keeps two selections in memory and plays both sides of a clipboard: the program writes,
 * snapshots and restores, while a test sets contents and fetches text as another application
 * would. Both sides work on contents_ under mutex_. Journal lines and done callbacks run after the
 * lock is released, so they may call back into the object.
 */
#include "platform/memory_clipboard.hpp"

#include <fmt/format.h>

#include "format/debug_format.hpp"

namespace sorvi::platform {

ClipboardItem text_item(const std::string& text) { return ClipboardItem{"UTF8_STRING", "UTF8_STRING", 8, text}; }

namespace {
// Takes the first item whose target matches exactly, in the order offered. Plain "text/plain"
// without the charset does not count as text.
std::optional<std::string> text_of(const ClipboardSnapshot& contents) {
    for (const auto& item : contents.items)
        if (item.target == "UTF8_STRING" || item.target == "text/plain;charset=utf-8") return item.data;
    return std::nullopt;
}
std::size_t slot(Selection selection) { return selection == Selection::Primary ? 1 : 0; }
const char* label(Selection selection) { return selection == Selection::Primary ? "primary" : "clipboard"; }
}  // namespace

void MemoryClipboard::note(std::string line) {
    if (journal_) journal_(std::move(line));
}

void MemoryClipboard::read_text(std::function<void(Result<std::string>)> done) {
    std::optional<std::string> text;
    {
        std::lock_guard lock(mutex_);
        // Slot 0 is the clipboard, so text held only by the primary selection ends in the error
        // below.
        text = text_of(contents_[0]);
    }
    if (text)
        done(std::move(*text));
    else
        done(err("the clipboard holds no text"));
}

Status MemoryClipboard::write_text(const std::string& text, Selection selection) {
    {
        std::lock_guard lock(mutex_);
        // A refused write leaves the old contents in place and adds no journal line.
        if (write_error_) return err(*write_error_);
        contents_[slot(selection)].items = {text_item(text)};
    }
    note(fmt::format("{} write {}", label(selection), format::quoted(text)));
    return {};
}

void MemoryClipboard::snapshot(Selection selection, std::function<void(ClipboardSnapshot)> done) {
    ClipboardSnapshot copy;
    {
        std::lock_guard lock(mutex_);
        copy = contents_[slot(selection)];
    }
    note(fmt::format("{} snapshot", label(selection)));
    done(std::move(copy));
}

Status MemoryClipboard::restore(const ClipboardSnapshot& snapshot, Selection selection) {
    // Rejected before the lock, so an empty snapshot never clears the selection.
    if (snapshot.empty()) return err("nothing to restore");
    std::string targets;
    {
        std::lock_guard lock(mutex_);
        if (write_error_) return err(*write_error_);
        contents_[slot(selection)] = snapshot;
        // Joins the targets with single spaces: "UTF8_STRING" and "image/png" give "UTF8_STRING
        // image/png".
        for (const auto& item : snapshot.items) targets += (targets.empty() ? "" : " ") + item.target;
    }
    note(fmt::format("{} restore [{}]", label(selection), targets));
    return {};
}

void MemoryClipboard::keep_after_exit() { note("clipboard kept after exit"); }

std::optional<std::string> MemoryClipboard::fetch_text(Selection selection) {
    std::lock_guard lock(mutex_);
    auto text = text_of(contents_[slot(selection)]);
    // Only a fetch that finds text counts as a transfer.
    if (text) ++served_;
    return text;
}

// Bypasses write_error_ and the journal, since this plays a foreign application and not a write by
// the program.
void MemoryClipboard::set_contents(ClipboardSnapshot contents, Selection selection) {
    std::lock_guard lock(mutex_);
    contents_[slot(selection)] = std::move(contents);
}

ClipboardSnapshot MemoryClipboard::contents(Selection selection) const {
    std::lock_guard lock(mutex_);
    return contents_[slot(selection)];
}

void MemoryClipboard::fail_writes(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    write_error_ = std::move(error);
}

}  // namespace sorvi::platform
