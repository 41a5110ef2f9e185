#include "platform/memory_clipboard.hpp"

#include <fmt/format.h>

#include "format/debug_format.hpp"

namespace sorvi::platform {

ClipboardItem text_item(const std::string& text) { return ClipboardItem{"UTF8_STRING", "UTF8_STRING", 8, text}; }

namespace {
std::optional<std::string> text_of(const ClipboardSnapshot& contents) {
    for (const auto& item : contents.items)
        if (item.target == "UTF8_STRING" || item.target == "text/plain;charset=utf-8") return item.data;
    return std::nullopt;
}
}  // namespace

void MemoryClipboard::note(std::string line) {
    if (journal_) journal_(std::move(line));
}

void MemoryClipboard::read_text(std::function<void(Result<std::string>)> done) {
    std::optional<std::string> text;
    {
        std::lock_guard lock(mutex_);
        text = text_of(contents_);
    }
    if (text)
        done(std::move(*text));
    else
        done(err("the clipboard holds no text"));
}

Status MemoryClipboard::write_text(const std::string& text) {
    {
        std::lock_guard lock(mutex_);
        if (write_error_) return err(*write_error_);
        contents_.items = {text_item(text)};
    }
    note(fmt::format("clipboard write {}", format::quoted(text)));
    return {};
}

void MemoryClipboard::snapshot(std::function<void(ClipboardSnapshot)> done) {
    ClipboardSnapshot copy;
    {
        std::lock_guard lock(mutex_);
        copy = contents_;
    }
    note("clipboard snapshot");
    done(std::move(copy));
}

Status MemoryClipboard::restore(const ClipboardSnapshot& snapshot) {
    if (snapshot.empty()) return err("nothing to restore");
    std::string targets;
    {
        std::lock_guard lock(mutex_);
        if (write_error_) return err(*write_error_);
        contents_ = snapshot;
        for (const auto& item : snapshot.items) targets += (targets.empty() ? "" : " ") + item.target;
    }
    note(fmt::format("clipboard restore [{}]", targets));
    return {};
}

std::optional<std::string> MemoryClipboard::fetch_text() {
    std::lock_guard lock(mutex_);
    auto text = text_of(contents_);
    if (text) ++served_;
    return text;
}

void MemoryClipboard::set_contents(ClipboardSnapshot contents) {
    std::lock_guard lock(mutex_);
    contents_ = std::move(contents);
}

ClipboardSnapshot MemoryClipboard::contents() const {
    std::lock_guard lock(mutex_);
    return contents_;
}

void MemoryClipboard::fail_writes(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    write_error_ = std::move(error);
}

}  // namespace sorvi::platform
