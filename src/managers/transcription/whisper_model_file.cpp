/*
 * Validates a model file in one forward pass, where what is read early decides what later parts
 * must look like. A bounds-checked cursor hands out integers and names and jumps over bulk data.
 * The hyper-parameters come first and fix the filter bank's shape, the shapes of four key tensors
 * and the total number of tensor records, so the steps must stay in file order. The first mismatch
 * ends the pass with its message. Without Whisper in the build, every path is accepted unopened.
 */
#include "managers/transcription/whisper_model_file.hpp"

#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <system_error>

#include <fmt/format.h>

#if SORVI_WITH_WHISPER
#include <ggml.h>
#endif

namespace sorvi::managers {

#if SORVI_WITH_WHISPER

namespace {

constexpr std::uint32_t kGgmlMagic = 0x67676d6c;  // "ggml"
// whisper.cpp computes its spectrogram with a 400-sample FFT and multiplies it by the file's
// filter bank as if the bank had one row per mel bin and 1 + 400 / 2 columns; any other shape
// makes it read or write past its buffers.
constexpr std::int32_t kFftBins = 201;
// The special tokens (end of text, start of transcript, languages, tasks, timestamps) get fixed
// ids above the text tokens; an English-only vocabulary is the smallest that holds them all.
constexpr std::int32_t kMinVocabulary = 51864;

// Sequential little-endian reads of a file whose size is known, so every length can be checked
// against what is left before anything is allocated or skipped.
class Reader {
public:
    // The stream must stand at offset 0 and outlive the reader, since counting starts from zero
    // and only a reference is kept.
    Reader(std::ifstream& in, std::uint64_t size) : in_(in), size_(size) {}

    std::uint64_t remaining() const { return size_ - pos_; }

    // Assembles the bytes by hand, so the host's byte order does not matter: 6c 6d 67 67 gives
    // 0x67676d6c. The top byte is widened to unsigned before its shift, because 0x80 or more
    // shifted by 24 would not fit an int.
    bool read_i32(std::int32_t& out) {
        if (remaining() < 4) return false;
        std::array<unsigned char, 4> b{};
        if (!in_.read(reinterpret_cast<char*>(b.data()), 4)) return false;
        const std::uint32_t u = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
        std::memcpy(&out, &u, 4);
        pos_ += 4;
        return true;
    }
    // The length check comes before the resize, so a corrupt length never asks for more memory
    // than the file has bytes left.
    bool read_text(std::size_t length, std::string& out) {
        if (remaining() < length) return false;
        out.resize(length);
        if (length > 0 && !in_.read(out.data(), static_cast<std::streamsize>(length))) return false;
        pos_ += length;
        return true;
    }
    // Seeking past the end of a file can succeed, so only the comparison with the known size
    // reveals missing data.
    bool skip(std::uint64_t bytes) {
        if (remaining() < bytes) return false;
        in_.seekg(static_cast<std::streamoff>(bytes), std::ios::cur);
        if (!in_) return false;
        pos_ += bytes;
        return true;
    }

private:
    std::ifstream& in_;
    std::uint64_t size_;
    // Moves only after a successful read or skip and never passes size_, which keeps the unsigned
    // subtraction in remaining() from wrapping.
    std::uint64_t pos_ = 0;
};

struct HyperParameters {
    std::int32_t n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer;
    std::int32_t n_text_ctx, n_text_state, n_text_head, n_text_layer, n_mels, ftype;
};

// Tensors whose shape fixes a hyper-parameter, with that shape in ggml order (fastest first).
std::map<std::string, std::array<std::int64_t, 3>> anchor_shapes(const HyperParameters& h) {
    return {
        {"encoder.positional_embedding", {h.n_audio_state, h.n_audio_ctx, 1}},
        {"encoder.conv1.weight", {3, h.n_mels, h.n_audio_state}},
        {"decoder.positional_embedding", {h.n_text_state, h.n_text_ctx, 1}},
        {"decoder.token_embedding.weight", {h.n_text_state, h.n_vocab, 1}},
    };
}

}  // namespace

Status check_whisper_model_file(const std::filesystem::path& path) {
    std::error_code ec;
    const std::uint64_t size = std::filesystem::file_size(path, ec);
    if (ec) return err(ec.message());
    std::ifstream in(path, std::ios::binary);
    if (!in) return err("cannot be opened");
    Reader r(in, size);

    std::int32_t magic = 0;
    if (!r.read_i32(magic) || static_cast<std::uint32_t>(magic) != kGgmlMagic) return err("not a ggml model file");

    HyperParameters h{};
    // This list is the order of the fields in the file; swapping two entries would load plausible
    // values into the wrong fields.
    for (std::int32_t* field : {&h.n_vocab, &h.n_audio_ctx, &h.n_audio_state, &h.n_audio_head, &h.n_audio_layer,
                                &h.n_text_ctx, &h.n_text_state, &h.n_text_head, &h.n_text_layer, &h.n_mels, &h.ftype}) {
        if (!r.read_i32(*field)) return err("truncated hyper-parameters");
    }
    // ftype is left out, so zero or a negative value passes there. The other ten being positive
    // also rules out a zero divisor in the head-count check below.
    for (std::int32_t value : {h.n_vocab, h.n_audio_ctx, h.n_audio_state, h.n_audio_head, h.n_audio_layer,
                               h.n_text_ctx, h.n_text_state, h.n_text_head, h.n_text_layer, h.n_mels}) {
        if (value <= 0) return err("hyper-parameters must be positive");
    }
    if (h.n_vocab < kMinVocabulary)
        return err(fmt::format("a vocabulary of {} tokens lacks the special tokens", h.n_vocab));
    if (h.n_audio_state != h.n_text_state) return err("audio and text widths differ");
    if (h.n_audio_state % h.n_audio_head != 0 || h.n_text_state % h.n_text_head != 0)
        return err("width not divisible by the head count");

    std::int32_t n_mel = 0, n_fft = 0;
    if (!r.read_i32(n_mel) || !r.read_i32(n_fft) || n_mel <= 0 || n_fft <= 0) return err("bad mel filter bank");
    if (n_mel != h.n_mels || n_fft != kFftBins)
        return err(fmt::format("a mel filter bank of {} x {} where the model needs {} x {}", n_mel, n_fft, h.n_mels,
                               kFftBins));
    // Four bytes per filter value, multiplied in 64 bits: 80 mel bins take 80 * 201 * 4 = 64320
    // bytes.
    if (!r.skip(static_cast<std::uint64_t>(n_mel) * static_cast<std::uint64_t>(n_fft) * 4))
        return err("truncated mel filter bank");

    std::int32_t tokens = 0;
    if (!r.read_i32(tokens) || tokens < 0) return err("bad vocabulary size");
    for (std::int32_t i = 0; i < tokens; ++i) {
        std::int32_t length = 0;
        // A negative length turns into a huge unsigned one, -1 into 4294967295, and the skip then
        // fails unless that many bytes really remain.
        if (!r.read_i32(length) || !r.skip(static_cast<std::uint32_t>(length)))
            return err(fmt::format("truncated vocabulary at token {}", i));
    }

    const auto anchors = anchor_shapes(h);
    std::size_t anchors_seen = 0;
    std::uint64_t records = 0;
    // Ends only exactly at the end of the file, so stray bytes after the last tensor are parsed as
    // another record.
    while (r.remaining() > 0) {
        std::int32_t n_dims = 0, name_length = 0, type = 0;
        if (!r.read_i32(n_dims) || !r.read_i32(name_length) || !r.read_i32(type))
            return err(fmt::format("truncated tensor record {}", records));
        if (n_dims < 1 || n_dims > 4) return err(fmt::format("tensor record {} has {} dimensions", records, n_dims));
        // The range test goes first because ggml looks the block size up by type; a block size of
        // zero marks type numbers ggml no longer supports.
        if (type < 0 || type >= GGML_TYPE_COUNT || ggml_blck_size(static_cast<ggml_type>(type)) <= 0)
            return err(fmt::format("tensor record {} has unknown type {}", records, type));

        // Dimensions the record omits stay 1, so the shape comparison further down needs no case
        // for shorter shapes.
        std::array<std::int64_t, 4> ne{1, 1, 1, 1};
        std::int64_t elements = 1;
        for (std::int32_t d = 0; d < n_dims; ++d) {
            std::int32_t dim = 0;
            if (!r.read_i32(dim)) return err(fmt::format("truncated tensor record {}", records));
            if (dim <= 0) return err(fmt::format("tensor record {} has an empty dimension", records));
            ne[static_cast<std::size_t>(d)] = dim;
            // The limit is tested after each factor, so both operands fit in 31 bits and the
            // 64-bit product cannot overflow.
            elements *= dim;
            if (elements > INT32_MAX) return err(fmt::format("tensor record {} is too large", records));
        }
        std::string name;
        if (name_length <= 0 || !r.read_text(static_cast<std::size_t>(name_length), name))
            return err(fmt::format("truncated tensor record {}", records));

        const auto block = ggml_blck_size(static_cast<ggml_type>(type));
        if (ne[0] % block != 0) return err(fmt::format("tensor {} does not fill whole blocks", name));
        // ggml_type_size counts bytes per block, not per element. For Q4_0, with 32 elements in 18
        // bytes, 384 elements are 12 blocks and 216 bytes; the division is exact because each row
        // fills whole blocks.
        const std::uint64_t bytes = static_cast<std::uint64_t>(elements / block) *
                                    ggml_type_size(static_cast<ggml_type>(type));
        if (!r.skip(bytes)) return err(fmt::format("truncated data of tensor {}", name));

        if (auto it = anchors.find(name); it != anchors.end()) {
            const auto& want = it->second;
            if (ne[0] != want[0] || ne[1] != want[1] || ne[2] != want[2] || ne[3] != 1)
                return err(fmt::format("tensor {} does not match the hyper-parameters", name));
            ++anchors_seen;
        }
        ++records;
    }

    // With 4 audio and 4 text layers this gives 11 + 60 + 96 = 167 records.
    const std::uint64_t expected = 11 + 15 * static_cast<std::uint64_t>(h.n_audio_layer) +
                                   24 * static_cast<std::uint64_t>(h.n_text_layer);
    if (records == 0) return err("no tensors");
    if (records != expected) return err(fmt::format("{} tensors where the layers need {}", records, expected));
    if (anchors_seen != anchors.size()) return err("missing embedding tensors");
    return {};
}

#else

// Nothing is refused here, because the load itself then fails with kWhisperUnavailable.
Status check_whisper_model_file(const std::filesystem::path&) { return {}; }

#endif

}  // namespace sorvi::managers
