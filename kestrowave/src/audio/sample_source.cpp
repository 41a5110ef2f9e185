/*
 * Supplies mono float samples from memory or from a mapped file of raw floats, and builds such a
 * file from an audio file. makeDiskBackedSource opens the reader, creates a temporary file, has
 * conversion_loop mix, resample and append the samples, then syncs, closes and maps the file. A
 * failure on the way deletes the temporary file; on success the source keeps it, and cleanup
 * unlinks it. Both sources read through copy_from, which clips a request to the samples that
 * exist.
 */
#include "kestrowave/audio/sample_source.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

#include "audio/media_text.hpp"
#include "audio/resampler.hpp"
#include "media/audio_reader.hpp"

namespace kestrowave {

using sorvi::err;

namespace {

// Copies only what exists and leaves the rest of `into` untouched, without telling the caller how
// much was copied. With 100 samples available, offset 90 and count 20 copy 10 floats.
void copy_from(const float* source, std::int64_t available, float* into, std::int64_t offset, std::int64_t count) {
    if (count < 1 || available <= 0) return;
    offset = std::max<std::int64_t>(offset, 0);
    if (offset >= available) return;
    // Subtracting from available, rather than adding offset and count, keeps a huge count from
    // overflowing.
    const std::int64_t n = std::min(available - offset, count);
    std::memcpy(into, source + offset, static_cast<std::size_t>(n) * sizeof(float));
}

// A descriptor closed when it goes out of scope.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    // Closes now and reports the failure, which matters for a file just written.
    int close_checked() {
        const int rc = ::close(fd);
        // Cleared even when close failed, so the destructor does not close the number again after
        // another open may have reused it.
        fd = -1;
        return rc;
    }
};

// write may accept only part of the data, so the loop advances by what was taken until nothing is
// left. An interrupted call is repeated from the same position.
sorvi::Status write_all(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(std::string(std::strerror(errno)));
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

// Removes the temporary file unless the source took it over.
struct TempFileGuard {
    std::filesystem::path path;
    // Stays false until the file has been created, so a failed open does not delete a file that
    // was already at the path.
    bool armed = false;
    ~TempFileGuard() {
        if (armed) ::unlink(path.c_str());
    }
};

std::string format_description(std::uint32_t rate, std::uint32_t channels) {
    return std::to_string(channels) + " ch, " + std::to_string(rate) + " Hz, Float32";
}

}  // namespace

sorvi::Status ArrayAudioSampleSource::copySamples(float* into, std::int64_t offset, std::int64_t count) const {
    copy_from(samples_.data(), sampleCount(), into, offset, count);
    return {};
}

// Owns the mapped pages and unmaps them when the last shared_ptr to it goes. data stays null for
// an empty file.
struct DiskBackedAudioSampleSource::Mapping {
    void* data = nullptr;
    std::size_t size = 0;
    ~Mapping() {
        if (data) ::munmap(data, size);
    }
};

DiskBackedAudioSampleSource::DiskBackedAudioSampleSource(std::shared_ptr<const Mapping> mapping,
                                                         std::filesystem::path file, std::int64_t count)
    : mappedData_(std::move(mapping)), fileURL_(std::move(file)), sampleCount_(count) {}

sorvi::Result<DiskBackedAudioSampleSource, std::string> DiskBackedAudioSampleSource::map(
    const std::filesystem::path& file) {
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.fd < 0) return err(std::string(std::strerror(errno)));
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0) return err(std::string(std::strerror(errno)));
    // Directories, pipes and devices are refused, because the size and the mapping below rely on a
    // regular file.
    if (!S_ISREG(st.st_mode)) return err(std::string(std::strerror(EINVAL)));
    auto mapping = std::make_shared<Mapping>();
    // mmap rejects a length of zero, so an empty file keeps null data and a count of 0; copy_from
    // then returns before it touches the pointer.
    if (st.st_size > 0) {
        // The mapping stays valid after the descriptor is closed on return.
        void* data = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd.fd, 0);
        if (data == MAP_FAILED) return err(std::string(std::strerror(errno)));
        mapping->data = data;
        mapping->size = static_cast<std::size_t>(st.st_size);
    }
    // The division drops trailing bytes that do not fill a whole stride. The count is taken before
    // the mapping is moved away.
    const auto count = static_cast<std::int64_t>(mapping->size) / floatStride_;
    return DiskBackedAudioSampleSource(std::move(mapping), file, count);
}

sorvi::Status DiskBackedAudioSampleSource::copySamples(float* into, std::int64_t offset, std::int64_t count) const {
    copy_from(static_cast<const float*>(mappedData_->data), sampleCount_, into, offset, count);
    return {};
}

// Removes only the file's name: samples already mapped stay readable. The result is ignored, so a
// repeated call does no harm.
void DiskBackedAudioSampleSource::cleanup() const { ::unlink(fileURL_.c_str()); }

std::filesystem::path temporary_directory() {
    const char* dir = std::getenv("TMPDIR");
    return dir && *dir ? std::filesystem::path(dir) : std::filesystem::path("/tmp");
}

std::string random_uuid() {
    unsigned char b[16];
    std::size_t got = 0;
    // getrandom may return fewer bytes than asked for or be interrupted, so the loop continues
    // until all 16 are filled.
    while (got < sizeof b) {
        const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::abort();  // no random source: nothing safe to name a file with
        }
        got += static_cast<std::size_t>(n);
    }
    // Sets the version 4 nibble and, on the next line, the variant bits of a random UUID: 0xAB
    // becomes 0x4B here, and 0xFF becomes 0xBF there.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    // 32 hex digits, four hyphens and the terminating null.
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

std::int64_t StreamingAudioSourceFactory::outputCapacity(double inputRate, double targetRate) {
    // Rounds up the frames that one full input buffer should yield: 48000 Hz to 16000 Hz gives
    // 16000 × 16384 / 48000 = 5461.33, so 5462. The next line raises the result to
    // kMinOutputFrames if that is larger.
    const double frames = std::ceil(targetRate * static_cast<double>(kInputBufferFrames) / inputRate);
    return std::max<std::int64_t>(static_cast<std::int64_t>(frames), kMinOutputFrames);
}

namespace {

// Failures the factory raises itself carry their own text; everything else is wrapped.
struct Failure {
    std::string message;
    bool own = true;
};

// Reads the file to its end, converts it to mono at the target rate and appends it to `fd`.
sorvi::Result<std::int64_t, Failure> conversion_loop(sorvi::media::AudioFileReader& reader, detail::Resampler* resampler,
                                                     double inputRate, double targetRate, int fd) {
    // pending keeps the last block across passes, because block sizes need not line up with the
    // input buffer. pending_pos counts its consumed frames, not its floats.
    std::vector<float> input, output, pending;
    std::size_t pending_pos = 0;
    std::uint32_t pending_channels = 1;
    const auto capacity = static_cast<std::size_t>(StreamingAudioSourceFactory::outputCapacity(inputRate, targetRate));
    try {
        input.resize(StreamingAudioSourceFactory::kInputBufferFrames);
    } catch (const std::bad_alloc&) {
        return err(Failure{"Failed to allocate input buffer (16384 frames)"});
    }
    try {
        output.resize(capacity);
    } catch (const std::bad_alloc&) {
        return err(Failure{"Failed to allocate output buffer (" + std::to_string(capacity) + " frames)"});
    }

    std::int64_t total = 0;
    // total grows only after the whole chunk is written, so it matches the samples in the file.
    auto write_out = [&](std::size_t frames) -> sorvi::Status {
        if (frames == 0) return {};
        if (auto w = write_all(fd, output.data(), frames * sizeof(float)); !w) return w;
        total += static_cast<std::int64_t>(frames);
        return {};
    };
    bool exhausted = false;
    while (!exhausted) {
        // Fill the input buffer with up to 16384 mono frames from the reader's blocks.
        std::size_t filled = 0;
        while (filled < input.size()) {
            // An empty block also meets this test, so reading goes on until samples arrive or the
            // file ends.
            if (pending_pos * pending_channels >= pending.size()) {
                auto block = reader.read_block();
                if (!block) return err(Failure{"Failed while reading audio: " + detail::describe(block.error())});
                if (!block->has_value()) {
                    // Only the filling stops here; frames already gathered are still converted
                    // below before the outer loop ends.
                    exhausted = true;
                    break;
                }
                pending = std::move((*block)->samples);
                // A channel count of 0 is treated as 1, which keeps the divisions by it valid.
                pending_channels = std::max<std::uint32_t>((*block)->channels, 1);
                pending_pos = 0;
            }
            const std::size_t frames_left = pending.size() / pending_channels - pending_pos;
            // With room for 1000 frames and 1152 left in the block, 1000 are taken now and 152
            // wait for the next pass.
            const std::size_t take = std::min(frames_left, input.size() - filled);
            detail::mix_to_mono(pending.data() + pending_pos * pending_channels, take, pending_channels,
                                input.data() + filled);
            pending_pos += take;
            filled += take;
        }
        if (filled == 0) break;
        // Without a resampler the rates are equal, so the mixed samples go to the file unchanged.
        if (!resampler) {
            if (auto w = write_all(fd, input.data(), filled * sizeof(float)); !w) return err(Failure{w.error(), false});
            total += static_cast<std::int64_t>(filled);
            continue;
        }
        auto got = resampler->push(input.data(), filled, output.data(), output.size());
        while (true) {
            if (!got) return err(Failure{"Audio conversion failed: " + got.error()});
            if (auto w = write_out(*got); !w) return err(Failure{w.error(), false});
            // A short result means nothing more is ready. A completely full buffer may have left
            // samples behind in the resampler, so pull is called until one comes back short.
            if (*got < output.size()) break;
            got = resampler->pull(output.data(), output.size());
        }
    }
    // The filter still holds the last samples after the final push; without this loop the end of
    // the audio would be missing.
    if (resampler) {
        while (true) {
            auto got = resampler->drain(output.data(), output.size());
            if (!got) return err(Failure{"Audio conversion failed: " + got.error()});
            if (*got == 0) break;
            if (auto w = write_out(*got); !w) return err(Failure{w.error(), false});
        }
    }
    return total;
}

}  // namespace

sorvi::Result<DiskBackedSourceResult, StreamingAudioError> StreamingAudioSourceFactory::makeDiskBackedSource(
    const std::filesystem::path& audioFile, std::int64_t targetSampleRate) const {
    const auto start = std::chrono::steady_clock::now();
    // Failures with their own text pass through unchanged and unlogged; the others get a prefix
    // and are logged here.
    auto fail = [&](Failure f) -> sorvi::Result<DiskBackedSourceResult, StreamingAudioError> {
        if (f.own) return err(StreamingAudioError{std::move(f.message)});
        std::string text = "Streaming audio source creation failed: " + f.message;
        logger_.error(text);
        return err(StreamingAudioError{std::move(text)});
    };

    auto reader = sorvi::media::AudioFileReader::open(audioFile);
    if (!reader) return fail(Failure{detail::describe(reader.error()), false});
    const double inputRate = reader->sample_rate();
    const auto inputChannels = reader->channels();
    const auto targetRate = static_cast<double>(targetSampleRate);

    // Declared before the descriptor, so on an early return the file is closed first and then
    // unlinked.
    TempFileGuard temp{temporary_directory() / ("kestrowave-streaming-" + random_uuid() + ".raw")};
    // O_EXCL makes the open fail if the name already exists, so no existing file is overwritten.
    // Mode 0600 gives access to the owner only.
    Fd out(::open(temp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.fd < 0) return fail(Failure{"Failed to create temporary audio buffer at " + temp.path.string()});
    temp.armed = true;

    std::optional<detail::Resampler> resampler;
    if (inputRate != targetRate) {
        auto made = detail::Resampler::create(inputRate, targetRate);
        if (!made)
            return fail(Failure{"Unsupported audio format " + format_description(reader->sample_rate(), inputChannels) +
                                "; failed to create converter"});
        resampler.emplace(std::move(made.value()));
    }
    logger_.debug("Streaming conversion " + format_rate(inputRate) + "Hz×" + std::to_string(inputChannels) + "ch → " +
                  format_rate(targetRate) + "Hz×1ch");

    auto written = conversion_loop(*reader, resampler ? &*resampler : nullptr, inputRate, targetRate, out.fd);
    if (!written) {
        const auto& f = written.error();
        const std::string description =
            f.own ? StreamingAudioError{f.message}.errorDescription() : f.message;
        logger_.error("Streaming conversion failed before file mapping: " + description);
        return fail(written.error());
    }
    // Write errors that the system delayed can surface at the sync or the close, so both are
    // checked before the file is mapped.
    if (::fsync(out.fd) != 0) return fail(Failure{std::strerror(errno), false});
    if (out.close_checked() != 0) return fail(Failure{std::strerror(errno), false});

    struct stat st {};
    if (::lstat(temp.path.c_str(), &st) == 0)
        logger_.debug("Streaming audio temp file size=" + std::to_string(st.st_size) + " bytes");
    logger_.debug("Streaming audio total samples=" + std::to_string(*written));

    auto source = DiskBackedAudioSampleSource::map(temp.path);
    if (!source) return fail(Failure{source.error(), false});
    // A mismatch is only logged; the source goes by the count taken from the file's size.
    if (source->sampleCount() != *written)
        logger_.warning("Mapped sample count mismatch (reported=" + std::to_string(source->sampleCount()) +
                        ", tracked=" + std::to_string(*written) + "); continuing");
    // Disarmed only after the last step that returns a failure; until here the guard would delete
    // the file.
    temp.armed = false;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return DiskBackedSourceResult{std::move(source.value()), seconds};
}

}  // namespace kestrowave
