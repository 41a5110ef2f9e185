#pragma once
// Ownership of FFTW's plans and aligned buffers, and the one switch that makes FFTW's planner
// safe to call from several threads (recorders, engines and tests plan on their own threads).
#include <complex>
#include <cstddef>
#include <memory>

#include <fftw3.h>

namespace sorvi::audio_toolkit::fftw {

// Must run before any planning; cheap after the first call.
void make_planner_thread_safe();

struct PlanDeleter {
    void operator()(fftwf_plan_s* plan) const { fftwf_destroy_plan(plan); }
};
using Plan = std::unique_ptr<fftwf_plan_s, PlanDeleter>;

struct BufferDeleter {
    void operator()(void* p) const { fftwf_free(p); }
};
using RealBuffer = std::unique_ptr<float[], BufferDeleter>;
using ComplexBuffer = std::unique_ptr<fftwf_complex[], BufferDeleter>;

// Zero-filled, SIMD-aligned buffers; null when the allocation fails.
RealBuffer real_buffer(std::size_t n);
ComplexBuffer complex_buffer(std::size_t n);

}  // namespace sorvi::audio_toolkit::fftw
