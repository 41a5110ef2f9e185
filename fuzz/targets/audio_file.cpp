// An audio file as the program meets it: a file given for transcription goes through the FFmpeg
// layer (read block by block, then mixed down and resampled to 16 kHz mono, by the program or by
// the transducer engine), a feedback sound through the WAV reader. Every reader gets every
// input; none may crash or hand out bad blocks.
#include <cstddef>
#include <cstdint>

#include "audio_feedback/sound_file.hpp"
#include "audio_toolkit/audio/audio_file.hpp"
#include "fuzz_support.hpp"
#include "kestrowave/audio/audio_converter.hpp"
#include "media/audio_reader.hpp"

namespace {

using sorvi::fuzz::fail;

// Decoded output is bounded by the input's size times a generous expansion, so a tiny file
// that claims hours of audio does not stall the run.
constexpr std::uint64_t kMaxFrames = 16000 * 60;
// The program's own length limit, lowered for the same reason; the refusal is the same code.
constexpr std::uint32_t kMaxSeconds = 60;

void read_with_media_layer(const std::filesystem::path& file) {
    auto reader = sorvi::media::AudioFileReader::open(file);
    if (!reader) return;
    if (reader->sample_rate() == 0) fail("a track with sample rate 0 was opened");
    (void)reader->format_name();
    (void)reader->length_frames();
    std::uint64_t frames = 0;
    while (frames < kMaxFrames) {
        auto block = reader->read_block();
        if (!block || !*block) return;
        const auto& b = **block;
        if (b.samples.empty()) fail("the reader handed out an empty block");
        if (b.channels == 0 || b.samples.size() % b.channels != 0) fail("a block's samples do not fill its frames");
        frames += b.frames();
        if (reader->position_frames() != frames) fail("the reader's position is not the frames handed out");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    sorvi::fuzz::install_discarding_log_sink();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static sorvi::fuzz::ScratchDir dir;
    // No extension: the containers are found by probing, as for a file named without one.
    const auto file = dir / "input";
    sorvi::fuzz::write_bytes(file, sorvi::fuzz::as_text(data, size));

    read_with_media_layer(file);
    (void)sorvi::audio_toolkit::load_audio_file(file, kMaxSeconds);
    (void)kestrowave::AudioConverter().resampleAudioFile(file);

    if (auto sound = sorvi::audio_feedback::decode_sound_file(file)) {
        if (sound->channels == 0 || sound->sample_rate == 0) fail("a sound without channels or rate was read");
        if (sound->samples.size() % sound->channels != 0) fail("a sound's samples do not fill its frames");
    }
    return 0;
}
