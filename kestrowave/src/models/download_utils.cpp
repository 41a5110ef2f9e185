/*
 * Copies model repositories from the hub to disk and loads models out of them. loadModels makes
 * one attempt, which downloads if a required entry is missing; if that fails it downloads a new
 * copy and tries once more. A repository download walks the hub's listing, fetches the wanted
 * files into a staging folder beside the final one and swaps the two by renaming, so files
 * finished before a failure are still there for the next try. Below the repository folder, files
 * are reached through folder descriptors opened without following links. Errors are returned as
 * values, and progress and stop requests travel down as callbacks.
 */
#include "kestrowave/models/download_utils.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstring>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "kestrowave/audio/sample_source.hpp"
#include "kestrowave/shared/system_info.hpp"
#include "kestrowave/shared/address_text.hpp"
#include "kestrowave/shared/logging.hpp"

namespace kestrowave {

// For downloadFailed, text is the file and underlying the reason; for platform, text is already
// the whole message.
std::string ModelHubDownloadError::errorDescription() const {
    switch (kind) {
        case Case::rateLimited: return "Hugging Face rate limit encountered: " + text;
        case Case::downloadFailed: return "Failed to download " + text + ": " + underlying;
        case Case::modelNotFound: return "Model file not found: " + text;
        case Case::invalidResponse: return "Received an invalid response from Hugging Face.";
        case Case::platform: return text;
        case Case::cancelled: return "Download cancelled";
    }
    return text;
}

namespace DownloadUtils {
namespace {

using Error = ModelHubDownloadError;
using sorvi::err;
namespace fs = std::filesystem;

const AppLogger& logger() {
    static const AppLogger l("DownloadUtils");
    return l;
}

// Takes the code as an argument so that errno is read at the failure itself, before another call
// can change it.
Error errno_error(int code) { return Error::platform(std::strerror(code)); }

// Owns one descriptor and closes it on destruction; -1 means it holds none. Declaring the moves
// rules out copies, which would close the same descriptor twice.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    // Swapping leaves the old descriptor in the moved-from object, whose destructor closes it. In
    // open_dirs that is how each parent folder is closed once its child is open.
    Fd& operator=(Fd&& o) noexcept {
        std::swap(fd, o.fd);
        return *this;
    }
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

bool exists_at(int dirfd, const std::string& name) {
    struct stat st {};
    return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Keeps empty parts: "a//b" gives "a", "", "b" and "" gives one empty part. The result thus has at
// least one element, so back() is valid, and isSafeRelativePath can refuse stray slashes.
std::vector<std::string> split(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const auto slash = path.find('/', start);
        parts.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return parts;
}

// Opens (creating as needed) the folders of `parts` below `root`, never through a link.
sorvi::Result<Fd, Error> open_dirs(int root, const std::vector<std::string>& parts, std::size_t count) {
    // Works on a duplicate so that closing it leaves the caller's root open; with a count of 0 the
    // duplicate itself is the result.
    Fd current(::dup(root));
    if (current.fd < 0) return err(errno_error(errno));
    for (std::size_t i = 0; i < count; ++i) {
        // EEXIST is accepted because the folder may be there from an earlier file. If the name
        // belongs to a link or a plain file instead, the openat below fails on it.
        if (::mkdirat(current.fd, parts[i].c_str(), 0755) != 0 && errno != EEXIST) return err(errno_error(errno));
        Fd next(::openat(current.fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.fd < 0) return err(errno_error(errno));
        current = std::move(next);
    }
    return current;
}

// The repository folder, created with its parents; opened without following a link at its end.
sorvi::Result<Fd, Error> open_repo_dir(const fs::path& repoDir) {
    std::error_code ec;
    fs::create_directories(repoDir, ec);
    if (ec) return err(Error::platform(ec.message()));
    Fd fd(::open(repoDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.fd < 0) return err(errno_error(errno));
    return fd;
}

void report(const ProgressHandler& progress, double fraction, DownloadPhase phase) {
    if (progress) progress(DownloadProgress{fraction, std::move(phase)});
}

// ---- listing

bool wants_folder(const std::set<std::string>& prefixes, const std::string& path) {
    if (prefixes.empty()) return true;
    // Prefixes end in a slash. With "enc/", the folder "enc/weights" matches the first test, and
    // "enc" itself the second, as do the parents of a deeper prefix; without the second test the
    // walk would not get down to the prefix.
    for (const auto& p : prefixes)
        if (path.rfind(p, 0) == 0 || p.rfind(path + "/", 0) == 0) return true;
    return false;
}

// Beyond the files under a prefix, .json and .txt files are taken from whichever folders the walk
// visits, the top one included. An empty set takes everything.
bool wants_file(const std::set<std::string>& prefixes, const std::string& path) {
    if (prefixes.empty()) return true;
    for (const auto& p : prefixes)
        if (path.rfind(p, 0) == 0) return true;
    return path.ends_with(".json") || path.ends_with(".txt");
}

sorvi::Result<nlohmann::json, Error> list_folder(HubSession& session, Repo repo, const std::string& folder,
                                                 const StopCheck& stop) {
    // An empty folder means the top of the repository, which has no path after the branch name.
    const std::string api = folder.empty() ? "tree/main" : "tree/main/" + encodePath(folder);
    auto url = ModelRegistry::apiModels(repoRemotePath(repo), api);
    if (!url) return err(Error::platform(url.error().errorDescription()));
    auto response = session.getBody(*url, kMaxBodyBytes, stop);
    if (!response) return err(response.error());
    // Both statuses are treated as a rate limit here, as they are in fetch_file and
    // fetchModelHubFile.
    if (response->status == 429 || response->status == 503)
        return err(Error::rateLimited(response->status, "Rate limited while listing files"));
    auto parsed = nlohmann::json::parse(response->body, nullptr, false);
    // A bare scalar is no listing, as a strict parser would have it.
    if (parsed.is_discarded() || !(parsed.is_array() || parsed.is_object()))
        return err(Error::platform("The file listing of " + (folder.empty() ? std::string("the repository") : folder) +
                                   " is not valid JSON"));
    return parsed;
}

// One listed folder and how far the walk has got in it; next is the entry to look at when the walk
// returns to this folder.
struct Frame {
    std::string folder;
    nlohmann::json entries;
    std::size_t next = 0;
    int depth = 0;
};

// Depth first, in listing order, with an explicit work list: every folder at most once, the depth
// and the number of entries bounded, every path a safe path below its listed folder.
sorvi::Result<std::vector<ListedFile>, Error> walk(HubSession& session, Repo repo, const std::string& start,
                                                   const std::set<std::string>& prefixes, const StopCheck& stop = {}) {
    std::vector<ListedFile> files;
    // The start folder is marked at once, so a listing that names it again does not open it a
    // second time.
    std::set<std::string> seen{start};
    std::vector<Frame> stack;
    std::size_t entries = 0;
    // The lambda below can only say yes or no; the reason for a no is left here for the caller.
    std::optional<Error> failure;
    auto push_typed = [&](const std::string& folder, int depth) -> bool {
        auto listing = list_folder(session, repo, folder, stop);
        if (!listing) {
            failure = listing.error();
            return false;
        }
        Frame frame{folder, std::move(listing.value()), 0, depth};
        // A listing that is not an array made up of objects is replaced by an empty one, so the
        // loop may call find on each entry without checking its type.
        bool objects = frame.entries.is_array();
        if (objects)
            for (const auto& e : frame.entries) objects = objects && e.is_object();
        if (!objects) frame.entries = nlohmann::json::array();
        stack.push_back(std::move(frame));
        return true;
    };
    if (!push_typed(start, 0)) return err(*failure);
    while (!stack.empty()) {
        // This reference and the entry taken from it are invalid once push_typed grows the stack.
        // That is why path and type are copied out and the loop goes straight on after a push.
        Frame& top = stack.back();
        if (top.next >= top.entries.size()) {
            stack.pop_back();
            continue;
        }
        // Advanced before the entry is handled, so that after a subfolder is finished the walk
        // resumes at the following entry.
        const nlohmann::json& entry = top.entries[top.next++];
        // Counted over all folders together, including entries that are skipped further down, so
        // the limit bounds the work and not just the result.
        if (++entries > kMaxListingEntries) return err(Error::invalidResponse());
        const auto path_it = entry.find("path");
        const auto type_it = entry.find("type");
        if (path_it == entry.end() || type_it == entry.end() || !path_it->is_string() || !type_it->is_string()) continue;
        const std::string path = path_it->get<std::string>();
        const std::string type = type_it->get<std::string>();
        if (type != "directory" && type != "file") continue;
        // Checked before the path is used for a request or a file name; one bad path gives up the
        // whole listing.
        if (!isSafeRelativePath(path)) return err(Error::invalidResponse());
        // The added slash matters: below "a/b" the path "a/b/x" passes, while "a/bc" and "a/c/x"
        // are refused.
        if (!top.folder.empty() && path.rfind(top.folder + "/", 0) != 0) return err(Error::invalidResponse());
        if (type == "directory") {
            // An unwanted or already seen folder is skipped before the depth test, so it cannot
            // make the walk fail.
            if (!wants_folder(prefixes, path) || seen.count(path)) continue;
            if (top.depth + 1 > kMaxListingDepth) return err(Error::invalidResponse());
            seen.insert(path);
            if (!push_typed(path, top.depth + 1)) return err(*failure);
            continue;
        }
        if (!wants_file(prefixes, path)) continue;
        const auto size_it = entry.find("size");
        // -1 stands for a length the listing does not give as an integer; later steps then skip
        // their comparison with the listed length.
        const std::int64_t size =
            size_it != entry.end() && size_it->is_number_integer() ? size_it->get<std::int64_t>() : -1;
        files.push_back(ListedFile{path, size});
    }
    return files;
}

// ---- fetching

struct TempGuard {
    // Removes the named file when the scope ends while armed. The descriptor is borrowed and has
    // to stay open for as long as the guard lives.
    int dirfd;
    std::string name;
    bool armed = true;
    ~TempGuard() {
        if (armed) ::unlinkat(dirfd, name.c_str(), 0);
    }
};

sorvi::Result<void, Error> write_all(int fd, const char* data, std::size_t size) {
    // write may take fewer bytes than offered, so the loop moves past what was taken until nothing
    // is left.
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(errno_error(errno));
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

// Where a download stands: bytes over the listing's total, files over the listed files.
struct Tally {
    // Held by reference, so the handler must outlive the tally.
    const ProgressHandler& progress;
    std::int64_t received = 0;
    std::int64_t total = 0;
    std::size_t files_done = 0;
    std::size_t files = 0;

    void report_bytes() const {
        if (!progress) return;
        // The fraction counts whole files, not bytes: 3 of 12 files give 0.25 however large they
        // are. Bytes are passed along separately. With no files it stays 0.0 instead of dividing
        // by zero.
        const double fraction = files == 0 ? 0.0 : static_cast<double>(files_done) / static_cast<double>(files);
        progress(DownloadProgress{fraction,
                                  DownloadPhase{DownloadPhaseKind::downloading, static_cast<std::int64_t>(files_done),
                                                static_cast<std::int64_t>(files), {}},
                                  received, total});
    }
};

// The length of a file already in the folder; none when there is none (or no regular file).
std::optional<std::int64_t> existing_size(int dirfd, const std::string& name) {
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    // A folder or a link gives -1, which equals no listed length of zero or more, so it is not
    // taken for the finished file.
    if (!S_ISREG(st.st_mode)) return -1;
    return static_cast<std::int64_t>(st.st_size);
}

// Brings one listed file into place: it streams into a temporary file, compares the lengths,
// flushes to disk and then renames. The path must already have passed isSafeRelativePath, as walk
// ensures. index and count serve only the log line at the end.
sorvi::Result<void, Error> fetch_file(HubSession& session, Repo repo, int repo_fd, const ListedFile& file,
                                      std::size_t index, std::size_t count, Tally& tally, const StopCheck& stop) {
    const auto parts = split(file.path);
    // Everything but the last part is a folder: for "a/b/c.bin" this opens a, then b, and leaves
    // c.bin as the leaf.
    auto parent = open_dirs(repo_fd, parts, parts.size() - 1);
    if (!parent) return err(parent.error());
    const std::string& leaf = parts.back();
    // When the listing gives no length there is nothing to compare with, so whatever already bears
    // the name is kept.
    if (const auto size = existing_size(parent->fd, leaf)) {
        // Arrived whole in an earlier attempt (files are renamed in only when complete); one of
        // another length is from another version of the repository.
        if (file.size < 0 || *size == file.size) return {};
        ::unlinkat(parent->fd, leaf.c_str(), 0);
    }
    // A listed length of 0 leaves nothing to transfer, so no request is sent.
    if (file.size == 0) {
        Fd empty(::openat(parent->fd, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        return {};
    }
    auto url = ModelRegistry::resolveModel(repoRemotePath(repo), encodePath(file.path));
    if (!url) return err(Error::platform(url.error().errorDescription()));

    // The temporary file lies at the top of the repository folder under a random name. The guard
    // is declared before the descriptor, so on an early return the descriptor is closed first and
    // the file removed after it.
    TempGuard temp{repo_fd, ".kestrowave-download-" + random_uuid() + ".part"};
    Fd out(::openat(repo_fd, temp.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.fd < 0) {
        // Nothing was created under this name, so there is nothing for the guard to remove.
        temp.armed = false;
        return err(errno_error(errno));
    }
    // A body is never let grow past what the listing announced.
    const std::int64_t limit = file.size >= 0 ? file.size : kMaxUnlistedFileBytes;
    // Remembered so that a failed file can be taken out of the running total again.
    const std::int64_t received_before = tally.received;
    std::int64_t received = 0;
    std::size_t error_page = 0;
    // The callback can only return false to stop the transfer; its reason is kept here.
    std::optional<Error> write_error;
    auto response = session.get(
        *url,
        [&](long status, const char* data, std::size_t size) {
            // An error page is judged by its status below; only its length is bounded.
            if (status / 100 != 2) {
                error_page += size;
                return error_page <= kMaxBodyBytes;
            }
            // Tested before writing: with a limit of 100 and 80 received, a chunk of 30 is refused
            // as a whole and none of it reaches the file.
            if (received + static_cast<std::int64_t>(size) > limit) {
                write_error = Error::downloadFailed(
                    file.path, file.size >= 0 ? "the hub sent more than the listing's " + std::to_string(limit) + " bytes"
                                              : "the hub sent more than " + std::to_string(limit) + " bytes");
                return false;
            }
            if (auto w = write_all(out.fd, data, size); !w) {
                write_error = w.error();
                return false;
            }
            received += static_cast<std::int64_t>(size);
            // Raised while data arrives so that the handler sees movement within a file; it
            // becomes lasting only after the rename.
            tally.received += static_cast<std::int64_t>(size);
            tally.report_bytes();
            return true;
        },
        stop);
    // What arrived of a file that failed does not count.
    tally.received = received_before;
    // Looked at before the response, so the reason noted by the callback is returned and not the
    // broken transfer it caused.
    if (write_error) return err(*write_error);
    if (!response) {
        // A transfer that broke off names the file it was fetching.
        if (response.error().kind == Error::Case::platform)
            return err(Error::downloadFailed(file.path, response.error().errorDescription()));
        return err(response.error());
    }
    const long status = response->status;
    if (status == 429 || status == 503)
        return err(Error::rateLimited(status, "Rate limited while downloading " + file.path));
    if (status < 200 || status > 299) return err(Error::downloadFailed(file.path, "HTTP status " + std::to_string(status)));
    // Catches a body that ended early against the length the server announced; the next check does
    // the same against the listing. Either length may be absent, and its check is then skipped.
    if (response->contentLength && *response->contentLength != received)
        return err(Error::downloadFailed(file.path, "received " + std::to_string(received) + " of " +
                                                        std::to_string(*response->contentLength) + " bytes"));
    if (file.size >= 0 && file.size != received)
        return err(Error::downloadFailed(file.path, "received " + std::to_string(received) + " bytes, the listing gives " +
                                                        std::to_string(file.size)));
    // Flushed before the rename, so that after a crash the final name does not lead to data that
    // had not reached the disk.
    if (::fsync(out.fd) != 0) return err(errno_error(errno));
    // Closed by hand because close can still report a write error. The exchange leaves -1 behind,
    // which stops the destructor from closing the number again.
    if (::close(std::exchange(out.fd, -1)) != 0) return err(errno_error(errno));

    // Clears a file or link that has the name by now. unlinkat without a flag does not remove a
    // folder; the rename below then fails and reports it.
    if (exists_at(parent->fd, leaf)) ::unlinkat(parent->fd, leaf.c_str(), 0);
    if (::renameat(repo_fd, temp.name.c_str(), parent->fd, leaf.c_str()) != 0) return err(errno_error(errno));
    // The temporary name no longer exists after the rename, so the guard is switched off.
    temp.armed = false;
    tally.received = received_before + received;

    const std::size_t k = index + 1;
    // Logs each tenth file and the last one: for 25 files that is 10, 20 and 25.
    if (k % 10 == 0 || index + 1 == count)
        logger().info("Downloaded " + std::to_string(k) + "/" + std::to_string(count) + " files");
    return {};
}

// Bytes of the listed files already in the folder with their listed length.
std::int64_t bytes_present(int repo_fd, const std::vector<ListedFile>& files) {
    std::int64_t bytes = 0;
    for (const auto& file : files) {
        // Empty files add nothing, and those of unknown length cannot be compared.
        if (file.size <= 0) continue;
        const auto parts = split(file.path);
        // Walks down like open_dirs but creates nothing; a missing folder simply means that the
        // file is not there yet.
        Fd parent(::dup(repo_fd));
        for (std::size_t i = 0; i + 1 < parts.size() && parent.fd >= 0; ++i)
            parent = Fd(::openat(parent.fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (parent.fd < 0) continue;
        if (existing_size(parent.fd, parts.back()) == file.size) bytes += file.size;
    }
    return bytes;
}

sorvi::Result<void, Error> fetch_all(HubSession& session, Repo repo, int repo_fd, const std::vector<ListedFile>& files,
                                     const ProgressHandler& progress, const StopCheck& stop = {}) {
    // Starts from what is already on disk, so a resumed download does not begin at zero. With
    // files of 100 and 300 bytes and the first present, the first report says 100 of 400.
    Tally tally{progress, bytes_present(repo_fd, files), 0, 0, files.size()};
    // An unknown length counts as 0, so received can end up above total when the listing leaves
    // lengths out.
    for (const auto& file : files) tally.total += std::max<std::int64_t>(file.size, 0);
    tally.report_bytes();
    for (std::size_t i = 0; i < files.size(); ++i) {
        // Asked between files as well, since a file that is already present makes no request in
        // which the stop could be noticed.
        if (stop && stop()) return err(Error::cancelled());
        if (auto fetched = fetch_file(session, repo, repo_fd, files[i], i, files.size(), tally, stop); !fetched)
            return fetched;
        // A file that was already there counts as done too, so the fraction reaches 1.0 at the
        // end.
        tally.files_done = i + 1;
        tally.report_bytes();
    }
    return {};
}

bool repository_present(const fs::path& repoDir, const std::set<std::string>& required) {
    // Asks only whether each required name exists; whether a model folder is usable shows when
    // load_attempt opens it.
    for (const auto& name : required) {
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(repoDir / name, ec))) return false;
    }
    return true;
}

// Removes the repository folder itself; a link there is removed, never followed.
void remove_repository(const fs::path& repoDir) {
    std::error_code ec;
    fs::remove_all(repoDir, ec);
}

// Downloads if a required entry is missing, then checks and loads the named models in order. The
// first failure ends the attempt and drops the models loaded before it.
sorvi::Result<ModelMap, Error> load_attempt(Repo repo, const std::vector<std::string>& modelNames, const fs::path& directory,
                                            ComputeUnits units, const std::optional<std::string>& variant,
                                            const ProgressHandler& progress, const ModelLoader& loader,
                                            HubSession& session) {
    SystemInfo::logOnce(logger());
    std::error_code ec;
    fs::create_directories(directory, ec);
    if (ec) return err(Error::platform(ec.message()));
    const fs::path repoDir = directory / repoFolderName(repo);
    const auto& required = ModelNames::requiredModelFiles(repo, variant);
    if (!repository_present(repoDir, required)) {
        logger().info("Models not found in cache at " + repoDir.string());
        if (auto fetched = downloadRepo(repo, directory, variant, progress, session); !fetched) return err(fetched.error());
    } else {
        logger().info("Found " + repoFolderName(repo) + " locally, no download needed");
    }

    ModelMap models;
    for (const auto& name : modelNames) {
        const fs::path folder = repoDir / name;
        struct stat st {};
        // lstat does not follow links, so a link to a model folder fails the directory test below.
        if (::lstat(folder.c_str(), &st) != 0) return err(Error::platform("Model file not found: " + name));
        if (!S_ISDIR(st.st_mode)) return err(Error::platform("Model path is not a directory: " + name));
        struct stat marker {};
        // The marker has to be a regular file; testing it before the loader runs gives an error
        // that names the missing piece.
        if (::lstat((folder / "coremldata.bin").c_str(), &marker) != 0 || !S_ISREG(marker.st_mode)) {
            logger().error("Missing coremldata.bin in " + name);
            return err(Error::platform("Missing coremldata.bin in model: " + name));
        }
        // Sent before the loader runs, with the fraction already at 1.0, because the files are on
        // disk and only the compiling is left.
        report(progress, 1.0, DownloadPhase{DownloadPhaseKind::compiling, 0, 0, name});
        const auto started = std::chrono::steady_clock::now();
        auto model = loader(folder, units);
        // The loader's error becomes a platform error, which loadModels answers with a new
        // download like any other failure.
        if (!model) return err(Error::platform(model.error().description));
        models[name] = std::move(model.value());
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        char elapsed[32];
        std::snprintf(elapsed, sizeof elapsed, "%.2f", ms);
        logger().info("Compiled model " + name + " in " + elapsed + " ms :: " + SystemInfo::summary());
    }
    return models;
}

}  // namespace

// Returns a loader that picks the thread count from the folder's own name, so the decoder and
// joint folders must keep their file names to get the single thread.
ModelLoader compiledModelLoader() {
    return [](const fs::path& folder, ComputeUnits units) -> Result<ModelRef> {
        // The prediction and joint networks run one small graph per decoding step: more threads
        // only add hand-over cost.
        const std::string name = folder.filename().string();
        const int threads = name == ModelNames::ASR::decoderFile || name == ModelNames::ASR::jointFile ? 1 : 0;
        auto model = CompiledModel::load(folder, ModelConfiguration{units, threads});
        if (!model) return err(model.error());
        return ModelRef(std::move(model.value()));
    };
}

bool isSafeRelativePath(const std::string& path) {
    if (path.empty() || path.size() > kMaxPathBytes) return false;
    // Splitting makes odd slashes visible as empty parts, so "/a", "a/" and "a//b" are refused
    // along with "a/../b".
    for (const auto& part : split(path)) {
        if (part.empty() || part == "." || part == ".." || part.size() > kMaxComponentBytes) return false;
        // Read as unsigned so that the bytes of non-ASCII UTF-8 names, all 0x80 or higher, pass;
        // as signed values they would be negative and fall below 0x20.
        for (unsigned char ch : part)
            if (ch < 0x20 || ch == 0x7F || ch == '\\') return false;
    }
    return true;
}

// Keeps slashes as separators and escapes byte by byte: "a b/é" in UTF-8 becomes "a%20b/%C3%A9".
// For the space, 0x20, the two halves are 2 and 0.
std::string encodePath(const std::string& path) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Unsigned, because isalnum is undefined for negative values and the shift below indexes the
    // hex table.
    for (unsigned char ch : path) {
        if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~' || ch == '/') {
            out.push_back(static_cast<char>(ch));
        } else {
            out.push_back('%');
            out.push_back(hex[ch >> 4]);
            out.push_back(hex[ch & 0xF]);
        }
    }
    return out;
}

fs::path modelCacheRoot() {
    // A relative or empty XDG_DATA_HOME is ignored. The next choice is .local/share below HOME,
    // and without HOME the system's temporary folder.
    const char* data = std::getenv("XDG_DATA_HOME");
    fs::path base;
    if (data && *data == '/') base = data;
    else if (const char* home = std::getenv("HOME"); home && *home) base = fs::path(home) / ".local" / "share";
    else base = fs::temp_directory_path();
    return base / "Kestrowave" / "Models";
}

// Placed beside the final folder so that both are normally on one file system, where rename works.
// The name is the same each time, which is how a later attempt finds the files already fetched.
fs::path stagingFolder(Repo repo, const fs::path& directory) {
    return directory / ("." + repoFolderName(repo) + ".download");
}

sorvi::Result<void, Error> downloadRepo(Repo repo, const fs::path& directory, const std::optional<std::string>& variant,
                                        const ProgressHandler& progress, HubSession& session, const StopCheck& stop) {
    logger().info("Downloading " + repoFolderName(repo) + " from the model hub");
    const fs::path repoDir = directory / repoFolderName(repo);
    const fs::path staging = stagingFolder(repo, directory);
    auto staging_fd = open_repo_dir(staging);
    if (!staging_fd) return err(staging_fd.error());
    const auto& required = ModelNames::requiredModelFiles(repo, variant);
    std::set<std::string> prefixes;
    // The slash keeps a required "enc" from also matching "encoder".
    for (const auto& name : required) prefixes.insert(name + "/");

    report(progress, 0.0, DownloadPhase{DownloadPhaseKind::listing, 0, 0, {}});
    auto files = walk(session, repo, "", prefixes, stop);
    if (!files) return err(files.error());
    logger().info("Found " + std::to_string(files->size()) + " files to download");
    // On failure or a stop the staging folder stays, and the next call skips the files that are
    // complete in it.
    if (auto fetched = fetch_all(session, repo, staging_fd->fd, *files, progress, stop); !fetched) return fetched;
    // The last test before the swap: a listing that lacks a required entry leaves the current
    // folder untouched.
    for (const auto& name : required)
        if (!exists_at(staging_fd->fd, name)) return err(Error::modelNotFound(name));

    // The complete copy takes the folder's place; the old one goes only after that.
    std::error_code ec;
    const fs::path replaced = directory / ("." + repoFolderName(repo) + ".replaced-" + random_uuid());
    const bool had_folder = fs::exists(fs::symlink_status(repoDir, ec));
    if (had_folder) {
        // The old folder is moved aside first because rename cannot replace a directory that is
        // not empty.
        fs::rename(repoDir, replaced, ec);
        if (ec) return err(Error::platform(ec.message()));
    }
    fs::rename(staging, repoDir, ec);
    if (ec) {
        // A second error code, so that putting the old folder back does not overwrite the reason
        // to be returned.
        std::error_code restore;
        if (had_folder) fs::rename(replaced, repoDir, restore);
        return err(Error::platform(ec.message()));
    }
    // The new copy is in place by now, so a failure to delete the old one does not make the call
    // fail.
    if (had_folder) fs::remove_all(replaced, ec);
    logger().info("Downloaded all required models for " + repoFolderName(repo));
    return {};
}

sorvi::Result<ModelMap, Error> loadModels(Repo repo, const std::vector<std::string>& modelNames, const fs::path& directory,
                                          ComputeUnits units, const std::optional<std::string>& variant,
                                          const ProgressHandler& progress, const ModelLoader& loader, HubSession& session) {
    // Any failure leads to one more round, so there are at most two load attempts. If the download
    // itself broke off, the second one continues from the staging folder.
    auto first = load_attempt(repo, modelNames, directory, units, variant, progress, loader, session);
    if (first) return first;
    logger().warning("First load failed: " + first.error().errorDescription());
    // The folder on disk may be a copy placed by hand that the hub cannot give back: it is
    // replaced only by a complete new copy, and kept whenever that cannot be had.
    logger().info("Re-downloading; the cached copy is replaced once the new one is complete…");
    if (auto refreshed = downloadRepo(repo, directory, variant, progress, session); !refreshed) {
        logger().error("Re-download failed, the cached copy is left as it was: " + refreshed.error().errorDescription());
        return err(refreshed.error());
    }
    return load_attempt(repo, modelNames, directory, units, variant, progress, loader, session);
}

// The status is not looked at here; telling an error page from content is up to the caller.
sorvi::Result<HubResponse, Error> fetchWithAuth(const std::string& url, HubSession& session) {
    return session.getBody(url);
}

sorvi::Result<std::string, Error> fetchModelHubFile(const std::string& url, int maxAttempts,
                                                    std::chrono::duration<double> minBackoff, HubSession& session) {
    // At least one attempt is made, even for 0 or less, so last holds a value when it is
    // dereferenced at the end.
    maxAttempts = std::max(maxAttempts, 1);
    std::optional<Error> last;
    for (int attempt = 1; attempt <= maxAttempts; ++attempt) {
        auto response = session.getBody(url);
        // Any other outcome is tried again, a 404 as much as a rate limit; the error returned is
        // that of the final attempt.
        if (response && response->status >= 200 && response->status <= 299) return std::move(response->body);
        if (!response) last = response.error();
        else if (response->status == 429 || response->status == 503)
            last = Error::rateLimited(response->status, "Rate limited while fetching " + redact_credentials(url));
        else last = Error::invalidResponse();
        if (attempt < maxAttempts) {
            // The wait doubles each time: a minimum of 2 seconds gives 2, 4, 8. The shift is
            // capped at 30 so that many attempts cannot overflow it. After the last attempt there
            // is no wait.
            const auto wait = minBackoff * static_cast<double>(std::int64_t{1} << std::min(attempt - 1, 30));
            logger().error("Hub request failed (attempt " + std::to_string(attempt) + "/" + std::to_string(maxAttempts) +
                           "): " + last->errorDescription() + "; retrying");
            std::this_thread::sleep_for(wait);
        }
    }
    return err(*last);
}

// Writes straight into the repository folder without staging, since it adds to a copy that may be
// in use. Files fetched before a failure therefore stay there, and a repeated call skips them.
sorvi::Result<void, Error> downloadSubdirectory(Repo repo, const std::string& subdirectory, const fs::path& directory,
                                                const ProgressHandler& progress, HubSession& session) {
    if (!isSafeRelativePath(subdirectory)) return err(Error::invalidResponse());
    auto repo_fd = open_repo_dir(directory / repoFolderName(repo));
    if (!repo_fd) return err(repo_fd.error());
    // An empty prefix set takes every file below the subdirectory.
    auto files = walk(session, repo, subdirectory, {});
    if (!files) return err(files.error());
    return fetch_all(session, repo, repo_fd->fd, *files, progress);
}

void clearModelCache(Repo repo, const fs::path& directory) { remove_repository(directory / repoFolderName(repo)); }

// Errors are ignored, so what cannot be deleted stays behind without notice to the caller. The
// folder below .cache is cleared as well, provided HOME is set.
void clearAllModelCaches() {
    std::error_code ec;
    fs::remove_all(modelCacheRoot(), ec);
    if (const char* home = std::getenv("HOME"); home && *home) fs::remove_all(fs::path(home) / ".cache" / "kestrowave", ec);
    logger().info("All model caches cleared");
}

}  // namespace DownloadUtils
}  // namespace kestrowave
