/*
 * Turns a reader error into one sentence by its kind, adding the reader's own message where the
 * kind alone does not say what went wrong.
 */
#pragma once
// The reader's failures as the texts the engine reports.
#include <string>

#include "media/audio_reader.hpp"

namespace kestrowave::detail {

inline std::string describe(const sorvi::media::MediaError& e) {
    using sorvi::media::ErrorKind;
    switch (e.kind) {
        case ErrorKind::Open: return "The file couldn't be opened: " + e.message;
        case ErrorKind::Probe: return "The file is not a supported audio file (" + e.message + ")";
        case ErrorKind::NoTrack: return "The file holds no audio track";
        case ErrorKind::NoSampleRate: return "The file's audio track has no sample rate";
        case ErrorKind::NoDecoder: return "No decoder for the file's audio (" + e.message + ")";
        case ErrorKind::Read: return "The file couldn't be read: " + e.message;
        case ErrorKind::Decode: return "The file's audio couldn't be decoded: " + e.message;
    }
    // A kind that matches no case above leaves the switch, and the bare message is returned
    // without a prefix.
    return e.message;
}

}  // namespace kestrowave::detail
