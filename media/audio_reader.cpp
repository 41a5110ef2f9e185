/*
 * Decodes the best audio track of a local file into interleaved float blocks using FFmpeg. Opening
 * checks that the path is a regular file, feeds it to the demuxer through callbacks on a
 * descriptor, picks the track and opens its decoder. Each read_block call then moves packets from
 * demuxer to decoder until a frame comes out, and converts that frame to packed floats at its own
 * sample rate. Impl owns every FFmpeg object and the descriptor, so a failed open releases
 * whatever it had acquired so far.
 */
#include "media/audio_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "format/utf8.hpp"
#include "log/log.hpp"

namespace sorvi::media {
namespace {

constexpr std::string_view kLogTarget = "sorvi_media::ffmpeg";
// The demuxers of the audio files the program accepts. A container outside this list is refused
// at probing, which keeps the many other demuxers (playlists, image sequences, device and network
// formats) away from files a user merely picked.
constexpr const char* kFormatWhitelist = "wav,mp3,flac,ogg,aac,mov,mp4,m4a,matroska,webm";
constexpr int kIoBufferSize = 64 * 1024;

std::string av_error_text(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    if (av_strerror(code, buf, sizeof buf) < 0) return "Unknown error " + std::to_string(code);
    return buf;
}

// FFmpeg's own messages go to the program's log rather than to standard error.
void forward_ffmpeg_log(void* avcl, int level, const char* fmt, va_list args) {
    // FFmpeg's levels grow as severity falls, so this drops anything less severe than a warning.
    // Errors are then logged as Debug and warnings as Trace.
    if (level > AV_LOG_WARNING) return;
    const auto ours = level <= AV_LOG_ERROR ? log::Level::Debug : log::Level::Trace;
    // Checked before formatting so that a disabled level costs no string work.
    if (!log::enabled(ours, kLogTarget)) return;
    char line[1024];
    int print_prefix = 1;
    if (av_log_format_line2(avcl, level, fmt, args, line, sizeof line, &print_prefix) < 0) return;
    std::string_view text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    // The fixed buffer can cut a long message in the middle of a multi-byte character, and file
    // metadata in it may not be UTF-8, hence the lossy conversion.
    if (!text.empty()) log::write(ours, kLogTarget, format::utf8_lossy(text));
}

void route_ffmpeg_log() {
    static std::once_flag once;
    // The callback is global to the process, so it is installed once however many readers are
    // opened.
    std::call_once(once, [] { av_log_set_callback(&forward_ffmpeg_log); });
}

// Nested inputs (references to other files or URLs inside a container) are never opened.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
    return AVERROR(EPERM);
}

int read_fd(void* opaque, std::uint8_t* buf, int size) {
    const int fd = *static_cast<int*>(opaque);
    for (;;) {
        const ssize_t n = ::read(fd, buf, static_cast<std::size_t>(size));
        if (n > 0) return static_cast<int>(n);
        // FFmpeg expects the end of input as AVERROR_EOF; a custom read callback should not return
        // 0 for it.
        if (n == 0) return AVERROR_EOF;
        // A read interrupted by a signal has transferred nothing and is simply repeated.
        if (errno != EINTR) return AVERROR(errno);
    }
}

std::int64_t seek_fd(void* opaque, std::int64_t offset, int whence) {
    const int fd = *static_cast<int*>(opaque);
    // AVSEEK_SIZE is a question about the total size, not a seek, so the file position must stay
    // where it is.
    if (whence & AVSEEK_SIZE) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return AVERROR(errno);
        return S_ISREG(st.st_mode) ? st.st_size : AVERROR(ENOSYS);
    }
    // AVSEEK_FORCE is an FFmpeg flag that lseek doesn't know, so it is masked off to leave a plain
    // SEEK_SET, SEEK_CUR or SEEK_END.
    const off_t pos = ::lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    return pos < 0 ? AVERROR(errno) : pos;
}

}  // namespace

std::optional<std::string> probe_hint(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    // "take.1.flac" gives "flac", while ".flac" (dot at 0), "take." (nothing after the dot) and
    // "take" give no hint.
    if (dot == std::string::npos || dot == 0 || dot + 1 >= name.size()) return std::nullopt;
    std::string ext = name.substr(dot + 1);
    if (!format::is_valid_utf8(ext)) return std::nullopt;
    return ext;
}

// Everything a reader owns. It lives on the heap and stays put when the reader is moved, which
// matters because the I/O context keeps a pointer to fd.
struct AudioFileReader::Impl {
    int fd = -1;
    AVIOContext* io = nullptr;
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    SwrContext* swr = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    // Packets of other streams are skipped by comparing with this index.
    int stream_index = -1;
    std::uint32_t rate = 0;
    std::uint32_t channels = 1;
    std::optional<std::uint64_t> length;
    // Counted in frames, not samples: a stereo block of 2048 floats adds 1024.
    std::uint64_t position = 0;
    // Set once the demuxer is exhausted and the decoder has been told to flush; finished follows
    // when its last frames are out.
    bool drain_sent = false;
    bool finished = false;
    // The layout and format the converter was built for.
    AVChannelLayout swr_layout{};
    int swr_format = -1;
    int swr_rate = 0;

    ~Impl() {
        // The release order matters: the demuxer is closed while its I/O context still exists, and
        // the descriptor goes last because that context reads through it. The FFmpeg release calls
        // accept null, so a partly filled Impl can be destroyed too.
        swr_free(&swr);
        av_channel_layout_uninit(&swr_layout);
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&codec);
        avformat_close_input(&format);  // custom I/O: the context below is ours to free
        if (io) {
            // The buffer is released through the context because FFmpeg may have replaced the one
            // allocated in open.
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
        if (fd >= 0) ::close(fd);
    }

    Status ensure_converter(const AVFrame& f, const AVChannelLayout& layout) {
        // Reuses the converter while format, rate and layout stay the same; a stream that changes
        // any of them midway gets a new one.
        if (swr && swr_format == f.format && swr_rate == f.sample_rate &&
            av_channel_layout_compare(&swr_layout, &layout) == 0)
            return {};
        swr_free(&swr);
        av_channel_layout_uninit(&swr_layout);
        // FFmpeg 5.1 declares the layouts non-const although it only reads them.
        auto* l = const_cast<AVChannelLayout*>(&layout);
        // Input and output share layout and rate, so only the sample format changes, to packed
        // float. With no resampling, no samples are held back between frames.
        const int rc = swr_alloc_set_opts2(&swr, l, AV_SAMPLE_FMT_FLT, f.sample_rate, l,
                                           static_cast<AVSampleFormat>(f.format), f.sample_rate, 0, nullptr);
        if (rc < 0 || !swr) return err(av_error_text(rc < 0 ? rc : AVERROR(ENOMEM)));
        if (const int init = swr_init(swr); init < 0) {
            // Freeing resets the pointer to null, so the next call can't mistake a converter that
            // failed to initialise for a ready one.
            swr_free(&swr);
            return err(av_error_text(init));
        }
        // A deep copy is kept because the caller releases its own layout when convert returns.
        av_channel_layout_copy(&swr_layout, &layout);
        swr_format = f.format;
        swr_rate = f.sample_rate;
        return {};
    }

    Result<AudioBlock, MediaError> convert(const AVFrame& f) {
        AVChannelLayout layout{};
        // Some frames carry no channel count; the track's declared count then selects FFmpeg's
        // default layout for that many channels.
        if (f.ch_layout.nb_channels > 0)
            av_channel_layout_copy(&layout, &f.ch_layout);
        else
            av_channel_layout_default(&layout, static_cast<int>(channels));
        // Releases the local layout on each return path below, errors included.
        struct LayoutGuard {
            AVChannelLayout* l;
            ~LayoutGuard() { av_channel_layout_uninit(l); }
        } guard{&layout};
        if (auto ready = ensure_converter(f, layout); !ready)
            return err(MediaError{ErrorKind::Decode, ready.error()});
        AudioBlock block;
        block.channels = static_cast<std::uint32_t>(layout.nb_channels);
        // Sized for the full frame first, as swr_convert writes straight into it: 1152 stereo
        // samples per channel need 2304 floats. It is cut to the count actually produced
        // afterwards.
        block.samples.resize(static_cast<std::size_t>(f.nb_samples) * block.channels);
        auto* out = reinterpret_cast<std::uint8_t*>(block.samples.data());
        // extended_data is used rather than data because it also covers planar audio with more
        // channels than the fixed data array has slots.
        const int got = swr_convert(swr, &out, f.nb_samples, const_cast<const std::uint8_t**>(f.extended_data),
                                    f.nb_samples);
        if (got < 0) return err(MediaError{ErrorKind::Decode, av_error_text(got)});
        block.samples.resize(static_cast<std::size_t>(got) * block.channels);
        return block;
    }
};

AudioFileReader::AudioFileReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Moves and destruction are defined here, where Impl is complete, as unique_ptr needs for
// deletion. A moved-from reader holds no Impl and may only be assigned to or destroyed.
AudioFileReader::AudioFileReader(AudioFileReader&&) noexcept = default;
AudioFileReader& AudioFileReader::operator=(AudioFileReader&&) noexcept = default;
AudioFileReader::~AudioFileReader() = default;

std::uint32_t AudioFileReader::sample_rate() const { return impl_->rate; }
std::uint32_t AudioFileReader::channels() const { return impl_->channels; }
std::optional<std::uint64_t> AudioFileReader::length_frames() const { return impl_->length; }
std::uint64_t AudioFileReader::position_frames() const { return impl_->position; }
std::string AudioFileReader::format_name() const {
    return impl_->format && impl_->format->iformat ? impl_->format->iformat->name : "";
}

Result<AudioFileReader, MediaError> AudioFileReader::open(const std::filesystem::path& path) {
    route_ffmpeg_log();
    auto impl = std::make_unique<Impl>();

    // Without blocking: opening a FIFO (or a device) would wait for a writer for ever.
    impl->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (impl->fd < 0) return err(MediaError{ErrorKind::Open, std::strerror(errno)});
    struct stat st {};
    if (::fstat(impl->fd, &st) != 0) return err(MediaError{ErrorKind::Open, std::strerror(errno)});
    if (S_ISDIR(st.st_mode)) return err(MediaError{ErrorKind::Open, std::strerror(EISDIR)});
    // Pipes, sockets and devices are refused here; the regular file that remains goes back to
    // blocking mode for the reads.
    if (!S_ISREG(st.st_mode)) return err(MediaError{ErrorKind::Open, "not a regular file"});
    ::fcntl(impl->fd, F_SETFL, ::fcntl(impl->fd, F_GETFL) & ~O_NONBLOCK);

    auto* buffer = static_cast<std::uint8_t*>(av_malloc(kIoBufferSize));
    if (!buffer) return err(MediaError{ErrorKind::Open, std::strerror(ENOMEM)});
    // The 0 and the null callback make the context read-only. Once this succeeds the buffer
    // belongs to the context; until then it has to be freed by hand, as below.
    impl->io = avio_alloc_context(buffer, kIoBufferSize, 0, &impl->fd, &read_fd, nullptr, &seek_fd);
    if (!impl->io) {
        av_free(buffer);
        return err(MediaError{ErrorKind::Open, std::strerror(ENOMEM)});
    }

    impl->format = avformat_alloc_context();
    if (!impl->format) return err(MediaError{ErrorKind::Probe, std::strerror(ENOMEM)});
    impl->format->pb = impl->io;
    // Tells FFmpeg that pb was supplied by the caller, so closing the input leaves it alone for
    // the destructor to free.
    impl->format->flags |= AVFMT_FLAG_CUSTOM_IO;
    impl->format->io_open = &refuse_nested_open;

    AVDictionary* options = nullptr;
    av_dict_set(&options, "format_whitelist", kFormatWhitelist, 0);
    // The name only carries the hint to the prober; nothing is opened by it.
    const auto hint = probe_hint(path);
    const std::string probe_name = hint ? "input." + *hint : "input";
    // On failure this frees the format context and nulls the pointer, so the destructor has
    // nothing left to close there.
    const int opened = avformat_open_input(&impl->format, probe_name.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (opened < 0) return err(MediaError{ErrorKind::Probe, av_error_text(opened)});  // format freed by FFmpeg
    // Stream parameters that only the first packets reveal (ADTS, some MP4 files). A failure here
    // leaves what the header gave, which the checks below judge.
    avformat_find_stream_info(impl->format, nullptr);

    impl->stream_index = av_find_best_stream(impl->format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    // The negative index is itself an FFmpeg error code, which is why it can be turned into text.
    if (impl->stream_index < 0) return err(MediaError{ErrorKind::NoTrack, av_error_text(impl->stream_index)});
    AVStream* stream = impl->format->streams[impl->stream_index];
    for (unsigned i = 0; i < impl->format->nb_streams; ++i)
        if (static_cast<int>(i) != impl->stream_index) impl->format->streams[i]->discard = AVDISCARD_ALL;

    const AVCodecParameters* params = stream->codecpar;
    impl->channels = params->ch_layout.nb_channels > 0 ? static_cast<std::uint32_t>(params->ch_layout.nb_channels) : 1;
    // Must come before the cast to unsigned and the length calculation, both of which need a
    // positive rate.
    if (params->sample_rate <= 0) return err(MediaError{ErrorKind::NoSampleRate, "no sample rate"});
    impl->rate = static_cast<std::uint32_t>(params->sample_rate);
    // The track's own duration is preferred and rescaled from its time base to frames: 2500 ticks
    // of 1/1000 s at 44100 Hz make 110250. Otherwise the container's duration, in microseconds, is
    // used: 3000000 at 48000 Hz makes 144000.
    if (stream->duration != AV_NOPTS_VALUE && stream->duration >= 0)
        impl->length = static_cast<std::uint64_t>(
            av_rescale_q(stream->duration, stream->time_base, AVRational{1, params->sample_rate}));
    else if (impl->format->duration != AV_NOPTS_VALUE && impl->format->duration >= 0)
        impl->length = static_cast<std::uint64_t>(av_rescale(impl->format->duration, params->sample_rate, AV_TIME_BASE));

    const AVCodec* decoder = avcodec_find_decoder(params->codec_id);
    if (!decoder) return err(MediaError{ErrorKind::NoDecoder, avcodec_get_name(params->codec_id)});
    impl->codec = avcodec_alloc_context3(decoder);
    if (!impl->codec) return err(MediaError{ErrorKind::NoDecoder, std::strerror(ENOMEM)});
    if (const int rc = avcodec_parameters_to_context(impl->codec, params); rc < 0)
        return err(MediaError{ErrorKind::NoDecoder, av_error_text(rc)});
    // Gives the decoder the unit of the packet timestamps it will receive, so it has to be set
    // before packets are sent.
    impl->codec->pkt_timebase = stream->time_base;
    if (const int rc = avcodec_open2(impl->codec, decoder, nullptr); rc < 0)
        return err(MediaError{ErrorKind::NoDecoder, av_error_text(rc)});

    impl->packet = av_packet_alloc();
    impl->frame = av_frame_alloc();
    if (!impl->packet || !impl->frame) return err(MediaError{ErrorKind::NoDecoder, std::strerror(ENOMEM)});
    return AudioFileReader(std::move(impl));
}

// Frames are requested first and packets fed only when the decoder asks, since one packet may
// yield several frames or none. An error does not set finished, so a later call carries on from
// the current state; after the end, each call returns nothing.
Result<std::optional<AudioBlock>, MediaError> AudioFileReader::read_block() {
    Impl& s = *impl_;
    while (!s.finished) {
        const int received = avcodec_receive_frame(s.codec, s.frame);
        if (received == 0) {
            auto block = s.convert(*s.frame);
            // The frame is released before the result is checked, so a failed conversion doesn't
            // keep its buffers.
            av_frame_unref(s.frame);
            if (!block) return err(std::move(block.error()));
            // A conversion that yields no samples is skipped, because an empty block could be
            // confused with the end.
            if (block->samples.empty()) continue;
            s.position += block->frames();
            return std::optional<AudioBlock>(std::move(block.value()));
        }
        if (received == AVERROR_EOF) {
            s.finished = true;
            break;
        }
        if (received != AVERROR(EAGAIN)) return err(MediaError{ErrorKind::Decode, av_error_text(received)});

        // The decoder wants input: the next packet of our track, or the drain signal at the end.
        if (s.drain_sent) {
            s.finished = true;
            break;
        }
        const int read = av_read_frame(s.format, s.packet);
        if (read == AVERROR_EOF) {
            s.drain_sent = true;
            // A null packet starts the flush of frames the decoder still holds; AVERROR_EOF only
            // means that it was already flushing.
            if (const int rc = avcodec_send_packet(s.codec, nullptr); rc < 0 && rc != AVERROR_EOF)
                return err(MediaError{ErrorKind::Decode, av_error_text(rc)});
            continue;
        }
        if (read < 0) return err(MediaError{ErrorKind::Read, av_error_text(read)});
        if (s.packet->stream_index != s.stream_index) {
            av_packet_unref(s.packet);
            continue;
        }
        const int sent = avcodec_send_packet(s.codec, s.packet);
        // Sending doesn't take over the caller's reference, so the packet is released whether or
        // not the decoder accepted it.
        av_packet_unref(s.packet);
        if (sent < 0) return err(MediaError{ErrorKind::Decode, av_error_text(sent)});
    }
    return std::optional<AudioBlock>();
}

}  // namespace sorvi::media
