/*
 * Simulates an audio server whose devices, defaults and errors are set by the caller. Building a
 * stream creates a shared ScriptedInputStream handle: the host keeps it in streams_ for feeding
 * data and raising errors, while the program receives a ScriptedStreamObject that starts it and,
 * when destroyed, marks it dropped. Playback is only recorded. The host and each stream have their
 * own mutex, and a server error takes precedence over the other scripted errors.
 */
#include "platform/scripted_audio_host.hpp"

#include <algorithm>

namespace sorvi::platform {

ScriptedInputStream::ScriptedInputStream(AudioDeviceId device, StreamFormat format, InputDataCallback on_data,
                                         StreamErrorCallback on_error)
    : device_(std::move(device)), format_(format), on_data_(std::move(on_data)), on_error_(std::move(on_error)) {}

bool ScriptedInputStream::playing() const {
    std::lock_guard lock(mutex_);
    // Failure and dropping are final: nothing here resets those flags, so a later mark_playing
    // does not revive the stream.
    return playing_ && !failed_ && !dropped_;
}

bool ScriptedInputStream::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

// Returns whether the data was delivered; before play, after a failure or after the drop it is
// discarded.
bool ScriptedInputStream::feed_bytes(std::span<const std::byte> data) {
    std::lock_guard lock(mutex_);
    if (!playing_ || failed_ || dropped_) return false;
    // Runs under the lock, so a drop on another thread waits until the callback has returned. The
    // dropped_ check must come first, as the callback is empty after a drop.
    on_data_(data);
    return true;
}

void ScriptedInputStream::fail(const std::string& error) {
    std::lock_guard lock(mutex_);
    // The error callback runs at most once per stream, and not after the drop. It does not require
    // the stream to be playing.
    if (failed_ || dropped_) return;
    failed_ = true;
    on_error_(error);
}

void ScriptedInputStream::mark_playing() {
    std::lock_guard lock(mutex_);
    playing_ = true;
}

void ScriptedInputStream::mark_dropped() {
    std::lock_guard lock(mutex_);
    dropped_ = true;
    // Release what the callbacks captured, as a real stream does when it is destroyed.
    on_data_ = nullptr;
    on_error_ = nullptr;
}

namespace {

// The program's end of a stream. It shares the handle with the host, so a test can still inspect
// the stream after this object is gone.
class ScriptedStreamObject final : public InputStream {
public:
    ScriptedStreamObject(std::shared_ptr<ScriptedInputStream> handle, std::optional<std::string> play_error)
        : handle_(std::move(handle)), play_error_(std::move(play_error)) {}
    ~ScriptedStreamObject() override { handle_->mark_dropped(); }

    Status play() override {
        // The stream stays unstarted on an error, so feed_bytes keeps returning false.
        if (play_error_) return err(*play_error_);
        handle_->mark_playing();
        return {};
    }

private:
    std::shared_ptr<ScriptedInputStream> handle_;
    std::optional<std::string> play_error_;
};

}  // namespace

void ScriptedAudioHost::add_device(Device device) {
    std::lock_guard lock(mutex_);
    devices_.push_back(std::move(device));
}

ScriptedAudioHost::Device ScriptedAudioHost::builtin_microphone() {
    Device mic;
    mic.id = "builtin";
    mic.name = "Built-in Microphone";
    mic.input_ranges = {{1, 8000, 48000, SampleFormat::F32}};
    return mic;
}

// Takes no lock of its own: each call below locks for itself, so another thread may see the
// devices before the defaults are set.
void ScriptedAudioHost::add_builtin_devices() {
    add_device(builtin_microphone());
    Device speakers;
    speakers.id = "speakers";
    speakers.name = "Speakers";
    speakers.output = true;
    add_device(std::move(speakers));
    set_default_input("builtin");
    set_default_output("speakers");
}

// Leaves the default ids and existing streams alone. If the removed device was the default, the
// default queries then find none until a device with that id returns or another default is set.
void ScriptedAudioHost::remove_device(const std::string& id) {
    std::lock_guard lock(mutex_);
    std::erase_if(devices_, [&](const Device& d) { return d.id == id; });
}

void ScriptedAudioHost::set_default_input(std::optional<std::string> id) {
    std::lock_guard lock(mutex_);
    default_input_ = std::move(id);
}

void ScriptedAudioHost::set_default_output(std::optional<std::string> id) {
    std::lock_guard lock(mutex_);
    default_output_ = std::move(id);
}

void ScriptedAudioHost::set_server_error(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    server_error_ = std::move(error);
}

void ScriptedAudioHost::set_enumeration_error(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    enumeration_error_ = std::move(error);
}

// Affects only the two default device queries; resolving a default device for a stream or its
// formats still works.
void ScriptedAudioHost::set_default_query_error(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    default_query_error_ = std::move(error);
}

// Fails playback through the host. An input stream's start error comes from its device's own
// play_error.
void ScriptedAudioHost::set_play_error(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    play_error_ = std::move(error);
}

std::vector<std::shared_ptr<ScriptedInputStream>> ScriptedAudioHost::streams() const {
    std::lock_guard lock(mutex_);
    return streams_;
}

// Counts streams from 1 and includes dropped ones, since streams_ only grows: a count of 2 waits
// for the second stream ever built and returns streams_[1]. A count of 0 or a time-out gives null.
std::shared_ptr<ScriptedInputStream> ScriptedAudioHost::wait_for_stream(std::size_t count,
                                                                        std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    if (count == 0) return nullptr;
    if (!streams_changed_.wait_for(lock, timeout, [&] { return streams_.size() >= count; })) return nullptr;
    return streams_[count - 1];
}

std::vector<ScriptedAudioHost::Playback> ScriptedAudioHost::playbacks() const {
    std::lock_guard lock(mutex_);
    return playbacks_;
}

bool ScriptedAudioHost::muted() const {
    std::lock_guard lock(mutex_);
    return muted_;
}

// The caller must hold mutex_, and the pointer is valid only while it does, because it points into
// devices_. A device counts as an input only if it has at least one input range.
const ScriptedAudioHost::Device* ScriptedAudioHost::find_input(const AudioDeviceId& device) const {
    // For a default request the id in the argument is ignored and the current default is looked up
    // at call time.
    std::optional<std::string> id = device.is_default ? default_input_ : std::optional<std::string>(device.id);
    if (!id) return nullptr;
    for (const auto& d : devices_)
        if (d.id == *id && !d.input_ranges.empty()) return &d;
    return nullptr;
}

// Expects mutex_ to be held by the caller.
Result<std::vector<AudioDeviceInfo>> ScriptedAudioHost::list(bool inputs) const {
    if (server_error_) return err(*server_error_);
    if (enumeration_error_) return err(*enumeration_error_);
    const auto& default_id = inputs ? default_input_ : default_output_;
    std::vector<AudioDeviceInfo> out;
    for (const auto& d : devices_) {
        // A device with both input ranges and the output flag appears in both lists.
        if (inputs ? d.input_ranges.empty() : !d.output) continue;
        // Listed entries carry a concrete id, with is_default false; the last value tells whether
        // the device is the current default.
        out.push_back({AudioDeviceId{d.id, false}, d.name, default_id && *default_id == d.id});
    }
    return out;
}

Result<std::vector<AudioDeviceInfo>> ScriptedAudioHost::input_devices() {
    std::lock_guard lock(mutex_);
    return list(true);
}

Result<std::vector<AudioDeviceInfo>> ScriptedAudioHost::output_devices() {
    std::lock_guard lock(mutex_);
    return list(false);
}

Result<std::optional<AudioDeviceInfo>> ScriptedAudioHost::default_input_device() {
    std::lock_guard lock(mutex_);
    if (server_error_) return err(*server_error_);
    if (default_query_error_) return err(*default_query_error_);
    // No default, or a default id that matches no input device, is a success with an empty value
    // and not an error.
    if (!default_input_) return std::optional<AudioDeviceInfo>();
    for (const auto& d : devices_)
        if (d.id == *default_input_ && !d.input_ranges.empty())
            return std::optional<AudioDeviceInfo>(AudioDeviceInfo{AudioDeviceId{d.id, true}, d.name, true});
    return std::optional<AudioDeviceInfo>();
}

Result<std::optional<AudioDeviceInfo>> ScriptedAudioHost::default_output_device() {
    std::lock_guard lock(mutex_);
    if (server_error_) return err(*server_error_);
    if (default_query_error_) return err(*default_query_error_);
    if (!default_output_) return std::optional<AudioDeviceInfo>();
    // An id that names a device without output is treated like no default at all.
    for (const auto& d : devices_)
        if (d.id == *default_output_ && d.output)
            return std::optional<AudioDeviceInfo>(AudioDeviceInfo{AudioDeviceId{d.id, true}, d.name, true});
    return std::optional<AudioDeviceInfo>();
}

Result<std::string> ScriptedAudioHost::input_device_name(const AudioDeviceId& device) {
    std::lock_guard lock(mutex_);
    if (server_error_) return err(*server_error_);
    const Device* d = find_input(device);
    if (!d) return err("No such device: " + device.id);
    // The device exists but was scripted without a name, which is a different error from a missing
    // device.
    if (!d->name) return err("The device name cannot be read");
    return *d->name;
}

Result<std::vector<SupportedInputConfigRange>> ScriptedAudioHost::supported_input_configs(const AudioDeviceId& device) {
    std::lock_guard lock(mutex_);
    if (server_error_) return err(*server_error_);
    const Device* d = find_input(device);
    if (!d) return err("No such device: " + device.id);
    // The ranges must still be filled in for this error to show, as find_input skips devices that
    // have none.
    if (d->ranges_error) return err(*d->ranges_error);
    return d->input_ranges;
}

Result<StreamFormat> ScriptedAudioHost::default_input_config(const AudioDeviceId& device) {
    std::lock_guard lock(mutex_);
    if (server_error_) return err(*server_error_);
    const Device* d = find_input(device);
    if (!d) return err("No such device: " + device.id);
    if (d->default_config_error) return err(*d->default_config_error);
    // An explicitly scripted format wins over the one derived from the ranges.
    if (d->default_input) return *d->default_input;
    // front() is valid because find_input returns only devices with a range. The first range
    // supplies the format at its highest rate: the built-in microphone's 8000 to 48000 gives one
    // channel at 48000 in F32.
    const auto& r = d->input_ranges.front();
    return StreamFormat{r.channels, r.max_sample_rate, r.sample_format};
}

Result<std::unique_ptr<InputStream>> ScriptedAudioHost::build_input_stream(const AudioDeviceId& device,
                                                                           const StreamFormat& format,
                                                                           InputDataCallback on_data,
                                                                           StreamErrorCallback on_error) {
    std::lock_guard lock(mutex_);
    if (server_error_) return err(*server_error_);
    const Device* d = find_input(device);
    if (!d) return err("No such device: " + device.id);
    // A failed build adds no stream, so wait_for_stream is not woken by it.
    if (d->build_error) return err(*d->build_error);
    auto handle = std::make_shared<ScriptedInputStream>(device, format, std::move(on_data), std::move(on_error));
    streams_.push_back(handle);
    streams_changed_.notify_all();
    // The device's play_error is copied here; changing the device later does not affect a stream
    // already built.
    return std::unique_ptr<InputStream>(std::make_unique<ScriptedStreamObject>(handle, d->play_error));
}

Status ScriptedAudioHost::play(const std::optional<AudioDeviceId>& output, const PcmBuffer& buffer, float volume) {
    std::lock_guard lock(mutex_);
    if (server_error_) return err(*server_error_);
    if (play_error_) return err(*play_error_);
    // Only a concrete id is checked against the output devices. With no output given, or the
    // default one, playback succeeds even if no default is set.
    if (output && !output->is_default) {
        bool found = std::any_of(devices_.begin(), devices_.end(),
                                 [&](const Device& d) { return d.output && d.id == output->id; });
        if (!found) return err("No such device: " + output->id);
    }
    // Reached only when the checks have passed, so refused playbacks are not in the record.
    playbacks_.push_back({output, buffer, volume});
    return {};
}

Status ScriptedAudioHost::set_output_muted(bool muted) {
    std::lock_guard lock(mutex_);
    // On a server error the previous mute state is kept.
    if (server_error_) return err(*server_error_);
    muted_ = muted;
    return {};
}

Result<bool> ScriptedAudioHost::output_muted() {
    std::lock_guard lock(mutex_);
    if (server_error_) return err(*server_error_);
    return muted_;
}

}  // namespace sorvi::platform
