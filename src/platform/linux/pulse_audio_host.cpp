/*
 * Lists audio devices, captures from a source, plays sounds and mutes the default sink through a
 * PulseAudio server. Requests share one connection, opened on first use and replaced once it has
 * died; each takes the loop lock, starts an asynchronous libpulse operation and sleeps until a
 * callback on the loop thread signals that something changed. Capture streams hold their own
 * reference to the connection and deliver data from the loop thread, while playback feeds the
 * server from the calling thread and blocks until the sound has drained. Waits are bounded by a
 * deadline. Because the waits need the loop thread to run, none of these requests may be made from
 * a stream callback.
 */
#include "platform/linux/pulse_audio_host.hpp"

#include <algorithm>
#include <functional>
#include <string_view>

#include <fmt/format.h>
#include <pulse/pulseaudio.h>

namespace sorvi::platform {

namespace {

using Clock = std::chrono::steady_clock;

// The server resolves these two names itself at each request, so a request made with them follows
// a change of default without a lookup here.
constexpr const char* kDefaultSource = "@DEFAULT_SOURCE@";
constexpr const char* kDefaultSink = "@DEFAULT_SINK@";
// Capture buffers of about 10 ms keep the level meter lively and the latency low.
constexpr pa_usec_t kCaptureFragment = 10 * PA_USEC_PER_MSEC;

std::string describe_error(int error) {
    // The program recognises a refused microphone by the words "permission denied".
    if (error == PA_ERR_ACCESS) return fmt::format("Permission denied by the sound server ({})", pa_strerror(error));
    return pa_strerror(error);
}

// Holds the loop lock for a scope. While it is held no libpulse callback runs, except during a
// wait, which releases it. It must not be created on the loop thread, which already holds the lock
// when it runs callbacks.
class LoopLock {
public:
    explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

// Wakes every thread waiting on the loop, whatever it waits for, so each waiter has to test its
// own condition again. The 0 means the signalling side does not pause until a waiter has taken
// note.
void signal_loop(pa_threaded_mainloop* loop) { pa_threaded_mainloop_signal(loop, 0); }

constexpr std::string_view kPlaybackCut = "The sound was cut short: the program is ending";

}  // namespace

namespace pulse {

// One connection to the server: a main-loop thread and a context on it. Several threads may use
// it at once: each request runs under the loop lock, and waiting releases that lock.
class Connection {
public:
    // Builds the connection in steps and returns only once the context is ready. An early return
    // destroys the half-built object, whose destructor copes with whichever members are still
    // null.
    static Result<std::unique_ptr<Connection>> open(const PulseAudioHostOptions& options) {
        std::unique_ptr<Connection> c(new Connection(options.timeout));
        c->loop_ = pa_threaded_mainloop_new();
        if (!c->loop_) return err("Cannot connect to the sound server: no main loop");
        c->ctx_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), options.client_name.c_str());
        if (!c->ctx_) return err("Cannot connect to the sound server: no context");
        // Set before connecting, so that no state change goes by without waking the wait below.
        pa_context_set_state_callback(
            c->ctx_, [](pa_context*, void* loop) { signal_loop(static_cast<pa_threaded_mainloop*>(loop)); }, c->loop_);
        // Without a server name libpulse picks the server by its own rules. The flag keeps it from
        // starting a sound server when none is running.
        if (pa_context_connect(c->ctx_, options.server ? options.server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN,
                               nullptr) < 0)
            return err(fmt::format("Cannot connect to the sound server: {}", c->last_error()));
        if (pa_threaded_mainloop_start(c->loop_) < 0) return err("Cannot connect to the sound server: no main loop");
        c->started_ = true;

        // The loop thread runs from here on, so the context may only be touched under the lock.
        // Declared after c, the lock is released before c is destroyed on a failure; the
        // destructor stops the loop, which would deadlock with the lock held.
        LoopLock lock(c->loop_);
        const bool settled = c->wait_until(
            [&] {
                // A failed or terminated context also ends the wait, so a refusal is reported at
                // once instead of after the whole timeout.
                const auto state = pa_context_get_state(c->ctx_);
                return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
            },
            c->deadline());
        if (!settled)
            return err(fmt::format("Cannot connect to the sound server: no answer within {} ms", options.timeout.count()));
        if (pa_context_get_state(c->ctx_) != PA_CONTEXT_READY)
            return err(fmt::format("Cannot connect to the sound server: {}", c->last_error()));
        return c;
    }

    ~Connection() {
        // Stopping joins the loop thread, so the caller must not hold the loop lock. Afterwards no
        // callback can run and the rest needs no lock.
        if (started_) pa_threaded_mainloop_stop(loop_);
        if (ctx_) {
            // Cleared first because disconnecting changes the state and would call back once more.
            pa_context_set_state_callback(ctx_, nullptr, nullptr);
            pa_context_disconnect(ctx_);
            pa_context_unref(ctx_);
        }
        // Freed last: the context was built on this loop's API.
        if (loop_) pa_threaded_mainloop_free(loop_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return ctx_; }
    // Every call starts a fresh timeout. A caller with several waits that should share one limit
    // has to keep the returned value.
    Clock::time_point deadline() const { return Clock::now() + timeout_; }
    std::chrono::milliseconds timeout() const { return timeout_; }
    // Reads the error the context recorded last, so it belongs right after the failed call and
    // under the loop lock.
    std::string last_error() const { return describe_error(pa_context_errno(ctx_)); }
    bool alive() const { return PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_)); }

    // With the loop lock held: sleeps until `done()` holds or the deadline passes. Every state
    // change the waits depend on signals the loop.
    bool wait_until(const std::function<bool()>& done, Clock::time_point deadline) {
        // A condition that already holds succeeds even when the deadline has passed, and costs no
        // timer.
        if (done()) return true;
        const auto now = Clock::now();
        if (now >= deadline) return false;
        // Lives on this stack frame, which is why the timer event has to be freed before
        // returning. The lock is held again by then, so the callback cannot be running.
        struct Timer {
            pa_threaded_mainloop* loop;
            bool fired = false;
        } timer{loop_};
        const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count();
        // The event takes an absolute time on libpulse's own clock, so the remaining time is
        // converted: a deadline 2 s away becomes pa_rtclock_now() + 2000000. The timer only wakes
        // the loop below, which tests done() after each signal because signals meant for other
        // waiters arrive here too.
        pa_time_event* event = pa_context_rttime_new(
            ctx_, pa_rtclock_now() + static_cast<pa_usec_t>(usec),
            [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
                auto* t = static_cast<Timer*>(userdata);
                t->fired = true;
                signal_loop(t->loop);
            },
            &timer);
        // Without a timer nothing would bound the sleep, so the condition is tested once more and
        // the wait given up.
        if (!event) return done();
        while (!done() && !timer.fired) pa_threaded_mainloop_wait(loop_);
        pa_threaded_mainloop_get_api(loop_)->time_free(event);
        return done();
    }

    // With the loop lock held: waits for `op` to finish and releases it.
    Status finish(pa_operation* op, std::string_view what, Clock::time_point deadline) {
        // libpulse returns no operation when it could not send the request; the context then holds
        // the reason.
        if (!op) return err(fmt::format("{}: {}", what, last_error()));
        pa_operation_set_state_callback(
            op, [](pa_operation*, void* loop) { signal_loop(static_cast<pa_threaded_mainloop*>(loop)); }, loop_);
        // A dying connection ends the wait too, even if the operation never gets its answer.
        const bool ended =
            wait_until([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING || !alive(); }, deadline);
        // Read before the cancel below, which would change it.
        const auto state = pa_operation_get_state(op);
        // Cancelling guarantees that the operation's callback will not run later. Callers pass
        // pointers to their local variables as userdata and return right after this.
        if (state == PA_OPERATION_RUNNING) pa_operation_cancel(op);
        pa_operation_set_state_callback(op, nullptr, nullptr);
        pa_operation_unref(op);
        if (!ended) return err(fmt::format("{}: no answer from the sound server within {} ms", what, timeout_.count()));
        // Done means that the server answered, not that it agreed: callers still have to look at
        // the success value or the entries their callback received.
        if (state != PA_OPERATION_DONE) return err(fmt::format("{}: {}", what, last_error()));
        return {};
    }

private:
    explicit Connection(std::chrono::milliseconds timeout) : timeout_(timeout) {}
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* ctx_ = nullptr;
    bool started_ = false;
    std::chrono::milliseconds timeout_;
};

}  // namespace pulse

namespace {

using pulse::Connection;

// Runs `body` on `connection` with the loop lock held.
template <typename T, typename F>
Result<T> with_connection(Result<std::shared_ptr<Connection>> connection, F&& body) {
    // The parameter holds a reference for the whole call, so the connection survives even if the
    // host replaces it meanwhile. The lock is a later local and is released before that reference
    // goes, as the destructor of Connection requires.
    if (!connection) return err(connection.error());
    Connection& c = *connection.value();
    LoopLock lock(c.loop());
    return body(c);
}

// A copy of what is used from a source or sink. The structures libpulse passes to a callback are
// valid only during that callback. The collectors fill this by position, so the order of the
// fields matters.
struct DeviceEntry {
    std::string name;
    std::optional<std::string> description;
    pa_sample_spec spec{};
    bool monitor = false;
    bool mute = false;
};

// A null and an empty description both count as none.
std::optional<std::string> description_of(const char* text) {
    if (!text || !*text) return std::nullopt;
    return std::string(text);
}

// Called once per source and then with a non-zero eol, which marks the end of the list or an
// error; neither carries an entry. An unknown name therefore leaves the vector empty.
void collect_source(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    if (eol != 0 || !info) return;
    static_cast<std::vector<DeviceEntry>*>(userdata)->push_back(
        {info->name ? info->name : "", description_of(info->description), info->sample_spec,
         info->monitor_of_sink != PA_INVALID_INDEX, info->mute != 0});
}

// Sinks are never monitors, so that field is fixed to false.
void collect_sink(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    if (eol != 0 || !info) return;
    static_cast<std::vector<DeviceEntry>*>(userdata)->push_back(
        {info->name ? info->name : "", description_of(info->description), info->sample_spec, false, info->mute != 0});
}

// An empty name means that the server reported no default of that kind.
struct ServerDefaults {
    std::string source;
    std::string sink;
};

Result<ServerDefaults> server_defaults(Connection& c) {
    ServerDefaults defaults;
    auto* op = pa_context_get_server_info(
        c.context(),
        [](pa_context*, const pa_server_info* info, void* userdata) {
            if (!info) return;
            auto* d = static_cast<ServerDefaults*>(userdata);
            d->source = info->default_source_name ? info->default_source_name : "";
            d->sink = info->default_sink_name ? info->default_sink_name : "";
        },
        &defaults);
    // The callback writes into the local above, which holds because finish() returns only after
    // the operation has ended or been cancelled.
    if (auto s = c.finish(op, "Cannot read the server information", c.deadline()); !s) return err(s.error());
    return defaults;
}

Result<std::vector<DeviceEntry>> list_sources(Connection& c) {
    std::vector<DeviceEntry> entries;
    auto* op = pa_context_get_source_info_list(c.context(), collect_source, &entries);
    if (auto s = c.finish(op, "Cannot list the capture devices", c.deadline()); !s) return err(s.error());
    return entries;
}

Result<std::vector<DeviceEntry>> list_sinks(Connection& c) {
    std::vector<DeviceEntry> entries;
    auto* op = pa_context_get_sink_info_list(c.context(), collect_sink, &entries);
    if (auto s = c.finish(op, "Cannot list the playback devices", c.deadline()); !s) return err(s.error());
    return entries;
}

Result<DeviceEntry> source_named(Connection& c, const std::string& name) {
    std::vector<DeviceEntry> entries;
    auto* op = pa_context_get_source_info_by_name(c.context(), name.c_str(), collect_source, &entries);
    if (auto s = c.finish(op, "Cannot read the capture device", c.deadline()); !s) return err(s.error());
    // A lookup the server could not match still ends as done, just without entries.
    if (entries.empty()) return err(fmt::format("No such capture device: {}", name));
    return entries.front();
}

// Accepts kDefaultSink as well as a real name, which is how output_muted() reads the current
// default.
Result<DeviceEntry> sink_named(Connection& c, const std::string& name) {
    std::vector<DeviceEntry> entries;
    auto* op = pa_context_get_sink_info_by_name(c.context(), name.c_str(), collect_sink, &entries);
    if (auto s = c.finish(op, "Cannot read the playback device", c.deadline()); !s) return err(s.error());
    if (entries.empty()) return err(fmt::format("No such playback device: {}", name));
    return entries.front();
}

// A default handle ignores its stored id, so it means whatever source is the default when the
// request is made.
std::string source_name(const AudioDeviceId& device) { return device.is_default ? kDefaultSource : device.id; }

// NE stands for the machine's own byte order, so samples pass to and from the callbacks without
// swapping. Formats not listed are refused by connect().
std::optional<pa_sample_format_t> pulse_format(SampleFormat format) {
    switch (format) {
        case SampleFormat::U8: return PA_SAMPLE_U8;
        case SampleFormat::I16: return PA_SAMPLE_S16NE;
        case SampleFormat::I24: return PA_SAMPLE_S24NE;
        case SampleFormat::I32: return PA_SAMPLE_S32NE;
        case SampleFormat::F32: return PA_SAMPLE_FLOAT32NE;
        default: return std::nullopt;
    }
}

// These two run on the loop thread and only wake the playing thread, which then reads the stream's
// state and writable size itself.
void signal_stream(pa_stream*, void* loop) { signal_loop(static_cast<pa_threaded_mainloop*>(loop)); }
void signal_stream_request(pa_stream*, size_t, void* loop) { signal_loop(static_cast<pa_threaded_mainloop*>(loop)); }

// Creates a stream and waits until it is ready (or failed). Requires the loop lock.
Result<pa_stream*> make_stream(Connection& c, const char* name, const pa_sample_spec& spec) {
    // The default layout covers the usual channel counts, and the extending form fills further
    // channels with auxiliary positions.
    pa_channel_map map;
    if (!pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT))
        return err(fmt::format("Unsupported channel count: {}", spec.channels));
    // The new stream is not connected yet. The caller sets its callbacks, connects it, waits with
    // wait_ready() and gives it back through release_stream().
    pa_stream* stream = pa_stream_new(c.context(), name, &spec, &map);
    if (!stream) return err(c.last_error());
    return stream;
}

// Requires the loop lock and a state callback that signals the loop. Without that callback the
// wait would miss the change and sleep until its deadline.
Status wait_ready(Connection& c, pa_stream* stream) {
    const bool settled = c.wait_until(
        [&] {
            const auto state = pa_stream_get_state(stream);
            return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
        },
        c.deadline());
    if (!settled) return err(fmt::format("no answer from the sound server within {} ms", c.timeout().count()));
    if (pa_stream_get_state(stream) != PA_STREAM_READY) return err(c.last_error());
    return {};
}

// Requires the loop lock. The callbacks go first, so the state change caused by disconnecting
// cannot reach an owner that is being destroyed.
void release_stream(pa_stream* stream) {
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
}

// A capture stream that connect() opens paused and play() starts. Both user callbacks run on the
// loop thread with its lock held, so they should be brief, and they must neither call back into
// the host nor destroy the stream, since both take that lock.
class PulseInputStream final : public InputStream {
public:
    PulseInputStream(std::shared_ptr<Connection> connection, InputDataCallback on_data, StreamErrorCallback on_error)
        : connection_(std::move(connection)), on_data_(std::move(on_data)), on_error_(std::move(on_error)) {}

    ~PulseInputStream() override {
        if (stream_) {
            // Taking the lock waits for a callback in progress to end, and releasing the stream
            // under it prevents another from starting.
            LoopLock lock(connection_->loop());
            release_stream(stream_);
            stream_ = nullptr;
        }
        // No callback of this stream runs any more; the connection may outlive it.
        connection_.reset();
    }

    Status connect(const AudioDeviceId& device, const StreamFormat& format) {
        const auto sample_format = pulse_format(format.sample_format);
        if (!sample_format)
            return err(fmt::format("Sample format {} is not supported by the sound server",
                                   sample_format_name(format.sample_format)));
        const pa_sample_spec spec{*sample_format, format.sample_rate, static_cast<std::uint8_t>(format.channels)};
        // The original count is checked as well as the spec, because the cast above keeps only 8
        // bits: 258 channels would become 2 and look valid.
        if (format.channels == 0 || format.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec))
            return err(fmt::format("Unsupported capture format: {} channels at {} Hz", format.channels,
                                   format.sample_rate));

        Connection& c = *connection_;
        LoopLock lock(c.loop());
        auto stream = make_stream(c, "Microphone", spec);
        if (!stream) return err(stream.error());
        // Stored before anything else can fail, so the destructor releases the stream on every
        // later error.
        stream_ = stream.value();
        pa_stream_set_state_callback(stream_, &PulseInputStream::on_state, this);
        pa_stream_set_read_callback(stream_, &PulseInputStream::on_read, this);

        pa_buffer_attr attr;
        // The value -1 leaves a field to the server. The three fields on the next line matter only
        // for playback.
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
        // For 48000 Hz mono F32, 10 ms are 480 frames of 4 bytes, so 1920 bytes.
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kCaptureFragment, &spec));
        // Starting corked holds back data until play(). Adjusting the latency lets the server tune
        // the device to the small fragment. A stream on a named device may not be moved to another
        // one, while a default stream may follow the default.
        auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                    (device.is_default ? 0 : PA_STREAM_DONT_MOVE));
        if (pa_stream_connect_record(stream_, device.is_default ? nullptr : device.id.c_str(), &attr, flags) < 0)
            return err(c.last_error());
        if (auto ready = wait_ready(c, stream_); !ready) return ready;
        // Set only after success: a failure while connecting is returned to the builder and not
        // reported through on_error_ as well.
        ready_ = true;
        return {};
    }

    Status play() override {
        Connection& c = *connection_;
        LoopLock lock(c.loop());
        if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return err("the capture stream has ended");
        // A cork value of 0 resumes the stream.
        return c.finish(pa_stream_cork(stream_, 0, nullptr, nullptr), "Cannot start the capture stream", c.deadline());
    }

private:
    static void on_state(pa_stream* stream, void* userdata) {
        auto* self = static_cast<PulseInputStream*>(userdata);
        signal_loop(self->connection_->loop());
        const auto state = pa_stream_get_state(stream);
        // Reports only the end of a stream that had been ready, and only once, although the state
        // may change again afterwards.
        if (!self->ready_ || self->reported_ || PA_STREAM_IS_GOOD(state)) return;
        self->reported_ = true;
        // A failed stream has an error on the context; a terminated one was closed without any.
        const std::string reason = state == PA_STREAM_FAILED ? self->connection_->last_error() : "closed";
        if (self->on_error_) self->on_error_(fmt::format("capture stream ended by the sound server: {}", reason));
    }

    static void on_read(pa_stream* stream, size_t, void* userdata) {
        auto* self = static_cast<PulseInputStream*>(userdata);
        // Takes everything queued, since one call may stand for several fragments.
        while (pa_stream_readable_size(stream) > 0) {
            const void* data = nullptr;
            size_t bytes = 0;
            // Zero bytes means the queue is empty, and then there is nothing to drop.
            if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
            // No data with a length is a hole in the stream: nothing to deliver, just skip it.
            if (data && self->on_data_) self->on_data_(std::span(static_cast<const std::byte*>(data), bytes));
            // Ends the peek and frees the fragment, so the span given to on_data_ is valid only
            // during that call. A hole has to be dropped too, or the next peek would return it
            // again.
            pa_stream_drop(stream);
        }
    }

    std::shared_ptr<Connection> connection_;
    pa_stream* stream_ = nullptr;
    InputDataCallback on_data_;
    StreamErrorCallback on_error_;
    bool ready_ = false;     // loop thread and builder, under the loop lock
    bool reported_ = false;  // loop thread only
};

// The two flags differ: is_default says that the device is the default now, handle_default makes
// the returned id follow the default later.
AudioDeviceInfo device_info(const DeviceEntry& entry, bool is_default, bool handle_default) {
    return AudioDeviceInfo{AudioDeviceId{entry.name, handle_default}, entry.description, is_default};
}

}  // namespace

// Does not connect; the first request does.
PulseAudioHost::PulseAudioHost(PulseAudioHostOptions options) : options_(std::move(options)) {}

Result<std::shared_ptr<pulse::Connection>> PulseAudioHost::connection() {
    // Held while opening, so two threads arriving together share one connection instead of opening
    // two.
    std::lock_guard lock(connection_mutex_);
    if (connection_) {
        LoopLock loop(connection_->loop());
        if (connection_->alive()) return connection_;
    }
    // A connection the server dropped stays with the streams built on it until they go.
    connection_.reset();
    // A failure leaves connection_ empty, so the next request tries again.
    auto opened = Connection::open(options_);
    if (!opened) return err(opened.error());
    connection_ = std::move(opened).value();
    return connection_;
}

Result<std::vector<AudioDeviceInfo>> PulseAudioHost::input_devices() {
    return with_connection<std::vector<AudioDeviceInfo>>(connection(), [](Connection& c) -> Result<std::vector<AudioDeviceInfo>> {
        // Without the defaults the list is still right, only unflagged.
        auto defaults = server_defaults(c);
        const std::string default_name = defaults ? defaults->source : std::string();
        auto sources = list_sources(c);
        if (!sources) return err(sources.error());
        std::vector<AudioDeviceInfo> out;
        for (const auto& s : *sources) {
            if (s.monitor) continue;  // what a playback device plays, not a microphone
            // The id stays tied to this device even when it is flagged as the default.
            out.push_back(device_info(s, s.name == default_name, false));
        }
        return out;
    });
}

Result<std::vector<AudioDeviceInfo>> PulseAudioHost::output_devices() {
    return with_connection<std::vector<AudioDeviceInfo>>(connection(), [](Connection& c) -> Result<std::vector<AudioDeviceInfo>> {
        auto defaults = server_defaults(c);
        // As for inputs, failing to read the defaults only costs the flag.
        const std::string default_name = defaults ? defaults->sink : std::string();
        auto sinks = list_sinks(c);
        if (!sinks) return err(sinks.error());
        std::vector<AudioDeviceInfo> out;
        for (const auto& s : *sinks) out.push_back(device_info(s, s.name == default_name, false));
        return out;
    });
}

Result<std::optional<AudioDeviceInfo>> PulseAudioHost::default_input_device() {
    return with_connection<std::optional<AudioDeviceInfo>>(
        connection(), [](Connection& c) -> Result<std::optional<AudioDeviceInfo>> {
            auto defaults = server_defaults(c);
            // Only this failure is an error. No default, or a default that can no longer be looked
            // up, gives an empty result.
            if (!defaults) return err(defaults.error());
            if (defaults->source.empty()) return std::optional<AudioDeviceInfo>();
            auto source = source_named(c, defaults->source);
            if (!source) return std::optional<AudioDeviceInfo>();
            // The id is marked as default, so opening it later uses the default of that moment and
            // not necessarily this device.
            return std::optional<AudioDeviceInfo>(device_info(*source, true, true));
        });
}

Result<std::optional<AudioDeviceInfo>> PulseAudioHost::default_output_device() {
    return with_connection<std::optional<AudioDeviceInfo>>(
        connection(), [](Connection& c) -> Result<std::optional<AudioDeviceInfo>> {
            auto defaults = server_defaults(c);
            if (!defaults) return err(defaults.error());
            if (defaults->sink.empty()) return std::optional<AudioDeviceInfo>();
            auto sink = sink_named(c, defaults->sink);
            // As for the input: a sink that vanished between the two requests counts as no
            // default.
            if (!sink) return std::optional<AudioDeviceInfo>();
            return std::optional<AudioDeviceInfo>(device_info(*sink, true, true));
        });
}

Result<std::string> PulseAudioHost::input_device_name(const AudioDeviceId& device) {
    return with_connection<std::string>(connection(), [&](Connection& c) -> Result<std::string> {
        auto source = source_named(c, source_name(device));
        if (!source) return err(source.error());
        // A source without a description is an error here, while the device lists pass it on with
        // an empty one.
        if (!source->description) return err("The capture device has no name");
        return *source->description;
    });
}

Result<std::vector<SupportedInputConfigRange>> PulseAudioHost::supported_input_configs(const AudioDeviceId& device) {
    return with_connection<std::vector<SupportedInputConfigRange>>(
        connection(), [&](Connection& c) -> Result<std::vector<SupportedInputConfigRange>> {
            auto source = source_named(c, source_name(device));
            if (!source) return err(source.error());
            std::vector<SupportedInputConfigRange> ranges;
            // The server converts sample formats, so four are offered whatever the source uses,
            // but rate and channels stay the source's own. A 2-channel source at 44100 Hz gives
            // four ranges, each from 44100 to 44100 with 2 channels.
            for (auto format : {SampleFormat::F32, SampleFormat::I16, SampleFormat::I32, SampleFormat::U8})
                ranges.push_back({source->spec.channels, source->spec.rate, source->spec.rate, format});
            return ranges;
        });
}

Result<StreamFormat> PulseAudioHost::default_input_config(const AudioDeviceId& device) {
    return with_connection<StreamFormat>(connection(), [&](Connection& c) -> Result<StreamFormat> {
        auto source = source_named(c, source_name(device));
        if (!source) return err(source.error());
        // Float samples at the source's own rate and channel count, matching the first range of
        // supported_input_configs().
        return StreamFormat{source->spec.channels, source->spec.rate, SampleFormat::F32};
    });
}

Result<std::unique_ptr<InputStream>> PulseAudioHost::build_input_stream(const AudioDeviceId& device,
                                                                        const StreamFormat& format,
                                                                        InputDataCallback on_data,
                                                                        StreamErrorCallback on_error) {
    auto shared = connection();
    if (!shared) return err(shared.error());
    auto stream =
        std::make_unique<PulseInputStream>(std::move(shared).value(), std::move(on_data), std::move(on_error));
    // On failure the unique_ptr destroys the stream, which takes the loop lock again; connect()
    // has released it by then. On success the stream is still paused.
    if (auto connected = stream->connect(device, format); !connected) return err(connected.error());
    return std::unique_ptr<InputStream>(std::move(stream));
}

// Blocks until the sound has played, failed or been cut, so it belongs on a thread that may wait.
Status PulseAudioHost::play(const std::optional<AudioDeviceId>& output, const PcmBuffer& buffer, float volume) {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, buffer.sample_rate, static_cast<std::uint8_t>(buffer.channels)};
    if (buffer.channels == 0 || buffer.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec))
        return err(fmt::format("Unsupported playback format: {} channels at {} Hz", buffer.channels, buffer.sample_rate));
    // Drops an incomplete last frame: 7 samples in stereo become 6. The check above has already
    // ruled out a division by zero channels.
    const std::size_t total = buffer.samples.size() - buffer.samples.size() % buffer.channels;
    // Nothing to play is a success and does not even need a server.
    if (total == 0) return {};
    // A negative volume becomes silence; one above 1 amplifies and is not limited here.
    const float gain = std::max(0.0f, volume);
    // With 96000 samples in 2 channels at 48000 Hz this is 48000 frames, so 1000000 microseconds.
    const auto length = std::chrono::microseconds(
        static_cast<std::int64_t>(1e6 * static_cast<double>(total / buffer.channels) / buffer.sample_rate));

    if (playback_cut_.load()) return err(std::string(kPlaybackCut));
    return with_connection<void>(connection(), [&](Connection& c) -> Status {
        auto made = make_stream(c, "Sound", spec);
        if (!made) return err(fmt::format("Cannot open the playback stream: {}", made.error()));
        pa_stream* stream = made.value();
        // Gives the stream back on every return. It is destroyed inside the body, while
        // with_connection() still holds the loop lock; after a cut, this is what silences sound
        // already sent.
        struct Release {
            pa_stream* s;
            ~Release() { release_stream(s); }
        } release{stream};
        pa_stream_set_state_callback(stream, signal_stream, c.loop());
        pa_stream_set_write_callback(stream, signal_stream_request, c.loop());
        const bool named = output && !output->is_default;
        // A short target latency: with the server's default (about two seconds) a sink that
        // adapts its latency to its streams would finish a feedback sound, and so apply the mute
        // that follows it, late.
        pa_buffer_attr attr;
        attr.maxlength = static_cast<std::uint32_t>(-1);
        // 40 ms in microseconds; at 48000 Hz in stereo that is 1920 frames of 8 bytes, so 15360
        // bytes.
        attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(40 * 1000, &spec));
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(-1);
        if (pa_stream_connect_playback(stream, named ? output->id.c_str() : nullptr, &attr,
                                       PA_STREAM_ADJUST_LATENCY, nullptr, nullptr) < 0)
            return err(fmt::format("Cannot open the playback stream: {}", c.last_error()));
        if (auto ready = wait_ready(c, stream); !ready)
            return err(fmt::format("Cannot open the playback stream: {}", ready.error()));

        // The server takes data as fast as it plays it, so the sound's own length bounds the wait.
        const auto deadline = c.deadline() + length;
        const std::size_t frame_bytes = sizeof(float) * buffer.channels;
        // Counts samples, not bytes or frames.
        std::size_t offset = 0;
        while (offset < total) {
            const bool writable = c.wait_until(
                [&] {
                    // Waits for room for at least one whole frame, and also wakes for a cut or a
                    // dead stream. The checks below then find out which of them it was; the
                    // deadline is the case left over.
                    return playback_cut_.load() || !PA_STREAM_IS_GOOD(pa_stream_get_state(stream)) ||
                           pa_stream_writable_size(stream) >= frame_bytes;
                },
                deadline);
            if (playback_cut_.load()) return err(std::string(kPlaybackCut));
            if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream)))
                return err(fmt::format("The playback stream ended: {}", c.last_error()));
            if (!writable) return err("The sound server stopped taking the sound");
            std::size_t bytes = std::min(pa_stream_writable_size(stream), (total - offset) * sizeof(float));
            void* target = nullptr;
            // Asks libpulse for memory to fill directly. The call may change bytes, so the size is
            // adjusted again below.
            if (pa_stream_begin_write(stream, &target, &bytes) < 0 || !target)
                return err(fmt::format("Cannot write the sound: {}", c.last_error()));
            // Keeps whole frames and no more than what is left: 100 bytes in stereo become 96. The
            // copy below relies on this to stay within both buffers.
            bytes -= bytes % frame_bytes;
            bytes = std::min(bytes, (total - offset) * sizeof(float));
            if (bytes == 0) {
                // The memory has to be handed back before the next begin_write.
                pa_stream_cancel_write(stream);
                continue;
            }
            auto* out = static_cast<float*>(target);
            const std::size_t count = bytes / sizeof(float);
            for (std::size_t i = 0; i < count; ++i) out[i] = buffer.samples[offset + i] * gain;
            // Passes the memory from begin_write back to libpulse, so no function to free it is
            // given.
            if (pa_stream_write(stream, target, bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0)
                return err(fmt::format("Cannot write the sound: {}", c.last_error()));
            offset += count;
        }
        // Written by the drain callback on the loop thread, so the operation must be over or
        // cancelled before this goes out of scope.
        int drained = 0;
        auto* op = pa_stream_drain(
            stream, [](pa_stream*, int success, void* userdata) { *static_cast<int*>(userdata) = success; }, &drained);
        // finish() does not know about cuts, so this wait comes first and watches the flag. A null
        // operation skips it and is reported by finish().
        if (op) {
            pa_operation_set_state_callback(
                op, [](pa_operation*, void* loop) { signal_loop(static_cast<pa_threaded_mainloop*>(loop)); }, c.loop());
            c.wait_until([&] { return playback_cut_.load() || pa_operation_get_state(op) != PA_OPERATION_RUNNING; },
                         deadline);
            if (playback_cut_.load()) {
                // Stops the callback from writing to drained after the return.
                pa_operation_cancel(op);
                pa_operation_unref(op);
                return err(std::string(kPlaybackCut));
            }
        }
        // The wait above has usually seen the operation end already; this collects its result and
        // releases it, or cancels it if the deadline passed.
        if (auto s = c.finish(op, "Cannot play the sound to its end", deadline); !s) return s;
        // The operation can be done although the server refused to drain; only the callback's
        // value tells.
        if (!drained) return err(fmt::format("Cannot play the sound to its end: {}", c.last_error()));
        return {};
    });
}

// Ends a running play() early from another thread. The flag is set before the connection is looked
// up, so a play not yet waiting finds it in its own checks.
void PulseAudioHost::cut_playback() {
    playback_cut_.store(true);
    std::shared_ptr<Connection> c;
    {
        std::lock_guard lock(connection_mutex_);
        // Copied so that the mutex is free again before the loop lock is taken, and so that the
        // connection stays alive until the signal is sent.
        c = connection_;
    }
    if (!c) return;
    // Wakes a play waiting for the server, which then sees the flag.
    LoopLock loop(c->loop());
    signal_loop(c->loop());
}

Status PulseAudioHost::set_output_muted(bool muted) {
    return with_connection<void>(connection(), [&](Connection& c) -> Status {
        int success = 0;
        // Acts on the sink that is the default at this moment; if the default changes later, the
        // new sink keeps its own mute state.
        auto* op = pa_context_set_sink_mute_by_name(
            c.context(), kDefaultSink, muted ? 1 : 0,
            [](pa_context*, int ok, void* userdata) { *static_cast<int*>(userdata) = ok; }, &success);
        if (auto s = c.finish(op, "Cannot set the output mute", c.deadline()); !s) return s;
        // The server may answer and still refuse, which shows only in the value passed to the
        // callback.
        if (!success) return err(fmt::format("Cannot set the output mute: {}", c.last_error()));
        return {};
    });
}

Result<bool> PulseAudioHost::output_muted() {
    return with_connection<bool>(connection(), [](Connection& c) -> Result<bool> {
        // Asks the server on every call, so a mute set by another program is seen as well.
        auto sink = sink_named(c, kDefaultSink);
        if (!sink) return err(sink.error());
        return sink->mute;
    });
}

}  // namespace sorvi::platform
