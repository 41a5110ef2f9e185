/*
 * Serves three calls from pages: a yes/no question, a file chooser and the reading of a recording.
 * handle_file_operation claims a call by its command, checks that the body is an object and passes
 * it to one handler, which rejects bad arguments at once or replies later from a dialog callback
 * or a spawned task. Recordings go through read_recording_file, which accepts only files directly
 * inside the recordings folder, and reach the page as base64 text. The payloads for drag-and-drop
 * events are built here too.
 */
#include "shell/file_facilities.hpp"

#include <cctype>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "format/debug_format.hpp"
#include "log/log.hpp"
#include "utils/portable.hpp"

namespace sorvi::shell {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFileFacilitiesTarget = "sorvi_app_lib::shell::files";
constexpr const char* kInvalidPath = "Invalid file path";

// Sole owner of a file descriptor, closing it on every return path. Copying is disabled because a
// second owner would close the same number again, perhaps after it was reused. A negative value
// marks a failed open and is not closed.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Only path is resolved here, so root must already be canonical. A path that cannot be resolved
// counts as different.
bool canonical_equals(const fs::path& path, const fs::path& root) {
    std::error_code ec;
    const fs::path resolved = fs::canonical(path, ec);
    return !ec && resolved == root;
}

// A filter's extension is a plain word: it becomes a file-name pattern in the dialog.
bool plain_extension(const std::string& extension) {
    // Accepts 1 to 16 letters or digits: "mp3" passes, while "tar.gz", "*" and the empty string
    // fail.
    if (extension.empty() || extension.size() > 16) return false;
    // unsigned char matters: std::isalnum is undefined for the negative values a plain char may
    // hold.
    for (const unsigned char c : extension)
        if (!std::isalnum(c)) return false;
    return true;
}

Result<std::vector<FileFilter>> read_filters(const Json& args) {
    std::vector<FileFilter> filters;
    const auto it = args.find("filters");
    // Missing or null means no filters. Anything malformed further down refuses the whole list
    // instead of skipping an entry.
    if (it == args.end() || it->is_null()) return filters;
    if (!it->is_array()) return err("filters must be a list");
    for (const Json& entry : *it) {
        // The contains checks must come first, because operator[] on a const Json is undefined for
        // a missing key.
        if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string() ||
            !entry.contains("extensions") || !entry["extensions"].is_array())
            return err("a filter needs a name and a list of extensions");
        FileFilter filter{entry["name"].get<std::string>(), {}};
        for (const Json& extension : entry["extensions"]) {
            if (!extension.is_string() || !plain_extension(extension.get<std::string>()))
                return err("a filter's extensions must be plain words");
            filter.extensions.push_back(extension.get<std::string>());
        }
        filters.push_back(std::move(filter));
    }
    return filters;
}

std::optional<std::string> string_arg(const Json& args, const char* key) {
    const auto it = args.find(key);
    // A value of another type counts as missing, so a numeric title ends up empty and a numeric
    // message is rejected as absent.
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

void handle_ask(AppHandle& app, Invoke& invoke, const Json& args) {
    auto dialogs = app.try_state<ShellDialogs>();
    if (!dialogs) return invoke.resolver.reject("dialogs are not available");
    const auto message = string_arg(args, "message");
    if (!message) return invoke.resolver.reject("missing message");
    YesNoQuestion question;
    question.window_label = invoke.window_label;
    question.message = *message;
    question.title = string_arg(args, "title").value_or("");
    // Only an absent or non-string kind defaults to "info"; an unknown string is rejected.
    const auto kind = dialog_kind_from_name(string_arg(args, "kind").value_or("info"));
    if (!kind) return invoke.resolver.reject("unknown dialog kind");
    question.kind = *kind;
    // The callback keeps its own copy of the resolver, since the answer may come after invoke is
    // gone.
    dialogs->ask(std::move(question), [resolver = invoke.resolver](bool yes) { resolver.resolve(yes); });
}

void handle_open_file(AppHandle& app, Invoke& invoke, const Json& args) {
    auto dialogs = app.try_state<ShellDialogs>();
    if (!dialogs) return invoke.resolver.reject("dialogs are not available");
    auto filters = read_filters(args);
    if (!filters) return invoke.resolver.reject(filters.error());
    OpenFileRequest request;
    request.window_label = invoke.window_label;
    request.title = string_arg(args, "title").value_or("");
    request.filters = std::move(*filters);
    dialogs->open_file(std::move(request), [resolver = invoke.resolver](OpenFileAnswer answer) {
        // Three outcomes: an error rejects, an empty optional resolves to null, and a chosen path
        // resolves to its string.
        if (!answer) return resolver.reject(answer.error());
        if (!*answer) return resolver.resolve(nullptr);
        resolver.resolve((*answer)->string());
    });
}

void handle_read_recording(AppHandle& app, Invoke& invoke, const Json& args) {
    const auto path = string_arg(args, "path");
    if (!path) return invoke.resolver.reject("missing path");
    // The folder the history keeps its recordings in: Data/ beside the program in portable mode.
    auto data_dir = utils::resolve_app_data_dir(app);
    if (!data_dir) return invoke.resolver.reject(data_dir.error());
    const fs::path recordings = *data_dir / "recordings";
    // Reading and encoding a long recording takes a while: off the command thread.
    app.spawn([recordings, requested = *path, resolver = invoke.resolver] {
        // The task works on captured copies only, so it does not depend on invoke or args
        // outliving this call.
        auto bytes = read_recording_file(recordings, requested);
        if (!bytes) {
            log::warn(kFileFacilitiesTarget, "Refused to read recording {}: {}", format::quoted(requested), bytes.error());
            return resolver.reject(bytes.error());
        }
        resolver.resolve(base64_encode(*bytes));
    });
}

}  // namespace

std::optional<DialogKind> dialog_kind_from_name(std::string_view name) {
    if (name == "info") return DialogKind::Info;
    if (name == "warning") return DialogKind::Warning;
    if (name == "error") return DialogKind::Error;
    return std::nullopt;
}

const char* drag_drop_kind_name(DragDropKind kind) {
    switch (kind) {
        case DragDropKind::Over: return "over";
        case DragDropKind::Leave: return "leave";
        case DragDropKind::Cancel: return "cancel";
        case DragDropKind::Drop: return "drop";
    }
    return "leave";
}

Json drag_drop_payload(DragDropKind kind, const std::vector<std::string>& paths) {
    Json payload = Json::object();
    payload["type"] = drag_drop_kind_name(kind);
    // Paths are passed on for Drop alone; the other kinds carry an empty list whatever the caller
    // supplied.
    payload["paths"] = kind == DragDropKind::Drop ? Json(paths) : Json::array();
    return payload;
}

// Checks the text of the path first, then where it resolves, then the opened file itself. With the
// root /d/recordings, "/d/recordings/a.wav" can pass, "/d/recordings/sub/a.wav" fails the parent
// comparison and "/d/recordings/../a.wav" fails on its "..".
Result<std::vector<std::uint8_t>> read_recording_file(const fs::path& recordings_dir, const std::string& requested) {
    // An embedded NUL would end the name early in C calls such as open, so the name checked and
    // the name opened would differ.
    if (requested.empty() || requested.find('\0') != std::string::npos) return err(kInvalidPath);
    const fs::path path(requested);
    // A path ending in a slash has no file name and is refused here.
    if (!path.is_absolute() || !path.has_filename()) return err(kInvalidPath);
    for (const fs::path& part : path)
        if (part == ".." || part == ".") return err(kInvalidPath);

    std::error_code ec;
    // The root is resolved as well, so a recordings folder reached through a link still compares
    // equal below.
    const fs::path root = fs::canonical(recordings_dir, ec);
    if (ec) return err(fmt::format("Recordings folder not found: {}", ec.message()));
    // The named folder must be the recordings folder, and so must the folder the name resolves
    // into: a link inside that leads out is refused like a path outside.
    if (!canonical_equals(path.parent_path(), root)) return err(kInvalidPath);
    const fs::path resolved = fs::canonical(path, ec);
    if (ec) return err(fmt::format("Failed to read recording: {}", ec.message()));
    if (resolved.parent_path() != root) return err(kInvalidPath);

    // The resolved path holds no link; one swapped in since is not followed.
    Descriptor fd(::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) return err(fmt::format("Failed to read recording: {}", std::strerror(errno)));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return err(fmt::format("Failed to read recording: {}", std::strerror(errno)));
    // Asked of the open descriptor, so the answer concerns the very file that is read. O_NONBLOCK
    // lets the open of a FIFO return at once and be refused here, instead of waiting for a writer.
    if (!S_ISREG(info.st_mode)) return err(kInvalidPath);

    std::vector<std::uint8_t> bytes;
    // The size only saves reallocations; the loop reads until end of file, even if the length has
    // changed since.
    bytes.reserve(static_cast<std::size_t>(info.st_size));
    std::uint8_t buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            // A signal interrupted the read before any data arrived, so it is retried.
            if (errno == EINTR) continue;
            return err(fmt::format("Failed to read recording: {}", std::strerror(errno)));
        }
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Four characters for each started group of three bytes. The division comes first: 4 bytes
    // give 6 / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Packs three bytes into 24 bits and cuts them into four 6-bit indexes: 77, 97, 110 become
        // 19, 22, 5, 46, which is "TWFu".
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // The missing low bytes count as zero and padding fills the group: 77 alone gives "TQ==",
        // and 77, 97 give "TWE=".
        std::uint32_t v = bytes[i] << 16;
        if (rest == 2) v |= bytes[i + 1] << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

bool handle_file_operation(AppHandle& app, Invoke& invoke) {
    const bool known = invoke.command == kAskOperation || invoke.command == kOpenFileOperation ||
                       invoke.command == kReadRecordingOperation;
    // False leaves the call unanswered, so the caller can offer it elsewhere or reject it.
    if (!known) return false;
    const Json* args = std::get_if<Json>(&invoke.body);
    if (!args || !args->is_object()) {
        invoke.resolver.reject("arguments must be an object");
        return true;
    }
    if (invoke.command == kAskOperation)
        handle_ask(app, invoke, *args);
    else if (invoke.command == kOpenFileOperation)
        handle_open_file(app, invoke, *args);
    else
        handle_read_recording(app, invoke, *args);
    // True means the call was taken, though its reply may still be pending.
    return true;
}

}  // namespace sorvi::shell
