/*
 * Allocates zeroed single-precision FFTW buffers and puts FFTW's planner into its thread-safe mode
 * once per process; a failed allocation skips the fill and comes back as a null buffer, which
 * callers have to test for.
 */
#include "audio_toolkit/audio/fftw.hpp"

#include <cstring>
#include <mutex>

namespace sorvi::audio_toolkit::fftw {

void make_planner_thread_safe() {
    static std::once_flag once;
    std::call_once(once, [] { fftwf_make_planner_thread_safe(); });
}

RealBuffer real_buffer(std::size_t n) {
    RealBuffer buffer(static_cast<float*>(fftwf_malloc(sizeof(float) * n)));
    if (buffer) std::memset(buffer.get(), 0, sizeof(float) * n);
    return buffer;
}

ComplexBuffer complex_buffer(std::size_t n) {
    ComplexBuffer buffer(static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * n)));
    if (buffer) std::memset(buffer.get(), 0, sizeof(fftwf_complex) * n);
    return buffer;
}

}  // namespace sorvi::audio_toolkit::fftw
