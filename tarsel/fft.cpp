/*
 * Computes power spectra of real frames with a complex FFTW transform. create() makes the plan
 * once, scratch() hands out a working buffer, and power_spectrum() runs the plan on that buffer.
 * The plan is only read during execution, so calls may share one ComplexFft as long as each uses
 * its own Scratch.
 */
#include "tarsel/fft.hpp"

#include <cstring>
#include <mutex>
#include <new>

#include <fftw3.h>
#include <fmt/format.h>

#include "tarsel/invariant.hpp"

namespace tarsel {
namespace {

// FFTW's planner is not reentrant; other parts of the program plan on their own threads too.
void make_planner_thread_safe() {
    static std::once_flag once;
    std::call_once(once, [] { fftwf_make_planner_thread_safe(); });
}

struct FftwFree {
    void operator()(void* p) const { fftwf_free(p); }
};
using ComplexBuffer = std::unique_ptr<fftwf_complex[], FftwFree>;

// Returns null when the allocation fails, so callers must check: create() turns it into an error,
// scratch() throws bad_alloc.
ComplexBuffer complex_buffer(std::size_t n) {
    ComplexBuffer buffer(static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * n)));
    if (buffer) std::memset(buffer.get(), 0, sizeof(fftwf_complex) * n);
    return buffer;
}

}  // namespace

struct ComplexFft::Plan {
    ~Plan() {
        // The plan is null when planning failed, because create() allocates this owner first.
        if (plan) fftwf_destroy_plan(plan);
    }
    fftwf_plan plan = nullptr;
};

struct ComplexFft::Scratch::Buffer {
    ComplexBuffer data;
};

// Buffer is complete only in this file, and unique_ptr needs the full type to delete it, so the
// special members are defined here.
ComplexFft::Scratch::Scratch(std::unique_ptr<Buffer> buffer) : buffer_(std::move(buffer)) {}
ComplexFft::Scratch::Scratch(Scratch&&) noexcept = default;
ComplexFft::Scratch& ComplexFft::Scratch::operator=(Scratch&&) noexcept = default;
ComplexFft::Scratch::~Scratch() = default;

ComplexFft::ComplexFft(std::size_t size, std::unique_ptr<Plan> plan) : size_(size), plan_(std::move(plan)) {}
ComplexFft::ComplexFft(ComplexFft&&) noexcept = default;
ComplexFft& ComplexFft::operator=(ComplexFft&&) noexcept = default;
ComplexFft::~ComplexFft() = default;

sorvi::Result<ComplexFft, std::string> ComplexFft::create(std::size_t size) {
    // The cap keeps the size well within int, which FFTW takes.
    if (size == 0 || size > (1u << 24)) return sorvi::err(fmt::format("Unsupported FFT size {}", size));
    make_planner_thread_safe();
    // Planned in place on a buffer of its own; every execution then runs in place on a scratch
    // buffer from fftwf_malloc, which has the same alignment.
    ComplexBuffer buffer = complex_buffer(size);
    if (!buffer) return sorvi::err(fmt::format("Failed to allocate an FFT buffer of {} values", size));
    auto plan = std::make_unique<Plan>();
    // FFTW_ESTIMATE picks a plan without timing trial transforms. The planning buffer is freed on
    // return; that is fine because execution names its own arrays.
    plan->plan = fftwf_plan_dft_1d(static_cast<int>(size), buffer.get(), buffer.get(), FFTW_FORWARD, FFTW_ESTIMATE);
    if (!plan->plan) return sorvi::err(fmt::format("Failed to plan an FFT of size {}", size));
    return ComplexFft(size, std::move(plan));
}

ComplexFft::Scratch ComplexFft::scratch() const {
    auto buffer = std::make_unique<Scratch::Buffer>();
    buffer->data = complex_buffer(size_);
    if (!buffer->data) throw std::bad_alloc();
    return Scratch(std::move(buffer));
}

void ComplexFft::power_spectrum(std::span<const float> frame, std::span<float> power, Scratch& scratch) const {
    ensure(frame.size() <= size_, "frame of {} values for an FFT of size {}", frame.size(), size_);
    ensure(power.size() == bins(), "{} power bins for an FFT of size {}", power.size(), size_);
    ensure(scratch.buffer_ && scratch.buffer_->data, "FFT scratch buffer was moved away");
    fftwf_complex* data = scratch.buffer_->data.get();
    for (std::size_t i = 0; i < frame.size(); ++i) {
        data[i][0] = frame[i];
        data[i][1] = 0.0f;
    }
    // Pads short frames with zeros. This cannot be skipped on a reused buffer, which still holds
    // the previous spectrum after the in-place transform.
    for (std::size_t i = frame.size(); i < size_; ++i) data[i][0] = data[i][1] = 0.0f;
    // Input and output are the same array, as they were when planning; FFTW requires the two to
    // match in this.
    fftwf_execute_dft(plan_->plan, data, data);
    // Squared magnitude without scaling or square root: 3 + 4i gives 25.
    for (std::size_t k = 0; k < power.size(); ++k) power[k] = data[k][0] * data[k][0] + data[k][1] * data[k][1];
}

}  // namespace tarsel
