/*
 * Implements typed n-dimensional arrays over raw memory, described by a shape and by strides
 * counted in elements. Allocation goes through wrap, which validates the layout and ties the block
 * to its deallocator. Single elements are reached by a row-major index and pass through double,
 * while the bulk copies move raw bytes without conversion and walk strided arrays one innermost
 * run at a time. A zero in the shape gives a count of 0, and the copies then touch no elements.
 */
#include "kestrowave/ml/multi_array.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace kestrowave {
namespace {

// IEEE half precision to and from single precision, for the rare float16 array.
float half_to_float(std::uint16_t h) {
    std::uint32_t sign = (h & 0x8000u) << 16;
    std::uint32_t exp = (h >> 10) & 0x1f;
    std::uint32_t mant = h & 0x3ffu;
    std::uint32_t bits;
    if (exp == 0) {
        if (mant == 0) {
            bits = sign;
        } else {
            // A subnormal half has no implied leading one, so the mantissa is shifted until bit 10
            // is set and the exponent drops by one per shift. 0x0200 needs one shift, which gives
            // exponent 112 and the value 2^-15.
            exp = 127 - 15 + 1;
            while ((mant & 0x400u) == 0) {
                mant <<= 1;
                --exp;
            }
            mant &= 0x3ffu;
            bits = sign | (exp << 23) | (mant << 13);
        }
    } else if (exp == 31) {
        // Infinity when the mantissa is zero, otherwise a NaN that keeps its mantissa bits.
        bits = sign | 0x7f800000u | (mant << 13);
    } else {
        // Moves the exponent from bias 15 to bias 127: 0x3C00 has exponent 15, which becomes 127
        // and reads as 1.0.
        bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
    }
    float f;
    // Copying the bytes is the defined way to reinterpret them; a pointer cast would break the
    // aliasing rules.
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// Surplus mantissa bits are cut off, not rounded, so 1 + 2^-11 becomes 1.0.
std::uint16_t float_to_half(float f) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    std::uint16_t sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
    std::int32_t exp = static_cast<std::int32_t>((bits >> 23) & 0xff) - 127 + 15;
    std::uint32_t mant = bits & 0x7fffffu;
    // Infinity keeps an empty mantissa. A NaN gets a fixed bit, since its own bits could all be
    // lost in the shift and turn it into infinity.
    if (((bits >> 23) & 0xff) == 0xff) return static_cast<std::uint16_t>(sign | 0x7c00u | (mant ? 0x200u : 0));
    // Too large for a half: 65536 has exponent 16 + 15 = 31 and becomes infinity.
    if (exp >= 31) return static_cast<std::uint16_t>(sign | 0x7c00u);
    if (exp <= 0) {
        // Nothing of the mantissa would remain, and for still smaller values the shift below would
        // reach 32 bits or more, which is undefined.
        if (exp < -10) return sign;
        // Makes the implied leading one explicit before shifting: 2^-15 has exp 0, shifts by 14
        // and gives 0x0200.
        mant |= 0x800000u;
        return static_cast<std::uint16_t>(sign | (mant >> (14 - exp)));
    }
    return static_cast<std::uint16_t>(sign | (exp << 10) | (mant >> 13));
}

// An empty shape counts as one element, a scalar, and a zero axis gives 0. The limit is divided so
// that the test cannot overflow, and out is written only on success.
bool checked_count(const Shape& shape, std::int64_t& out) {
    std::int64_t count = 1;
    for (std::int64_t d : shape) {
        if (d < 0) return false;
        if (d != 0 && count > std::numeric_limits<std::int64_t>::max() / d) return false;
        count *= d;
    }
    out = count;
    return true;
}

Error array_error(std::string text) { return Error{"MultiArray", 1, std::move(text)}; }

}  // namespace

std::string data_type_name(MultiArrayDataType type) {
    switch (type) {
        case MultiArrayDataType::float16: return "Float16";
        case MultiArrayDataType::float32: return "Float32";
        case MultiArrayDataType::float64: return "Float64";
        case MultiArrayDataType::int32: return "Int32";
    }
    return "Unknown(" + std::to_string(static_cast<std::int32_t>(type)) + ")";
}

// The default covers the two 4-byte types, so a new type of another width needs a case here and in
// ANEMemoryUtils::getElementSize.
std::size_t data_type_size(MultiArrayDataType type) {
    switch (type) {
        case MultiArrayDataType::float16: return 2;
        case MultiArrayDataType::float64: return 8;
        default: return 4;
    }
}

std::string format_list(const Shape& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(values[i]);
    }
    return out + "]";
}

// Shape {2, 3, 4} gives {12, 4, 1}, in elements.
Shape dense_strides(const Shape& shape) {
    Shape strides(shape.size(), 1);
    std::int64_t a = 1;
    for (std::size_t i = shape.size(); i-- > 0;) {
        strides[i] = a;
        a *= shape[i];
    }
    return strides;
}

Result<ArrayRef> MultiArray::make(Shape shape, MultiArrayDataType type) {
    std::int64_t count = 0;
    if (!checked_count(shape, count)) return err(array_error("Invalid multi-array shape " + format_list(shape)));
    std::size_t size = data_type_size(type);
    if (static_cast<std::uint64_t>(count) > std::numeric_limits<std::size_t>::max() / size)
        return err(array_error("Multi-array of shape " + format_list(shape) + " is too large"));
    // Asks for at least one element, because calloc may return null for a size of zero and that
    // would look like a failed allocation. New arrays start zeroed.
    void* data = std::calloc(count > 0 ? static_cast<std::size_t>(count) : 1, size);
    if (!data) return err(array_error("Failed to allocate a multi-array of shape " + format_list(shape)));
    Shape strides = dense_strides(shape);
    return wrap(data, std::move(shape), type, std::move(strides), [](void* p) { std::free(p); });
}

// Takes over data on failure as well as on success, so a caller that passes a deallocator must not
// free the block after an error. The block's size is unknown here; the caller must supply one that
// covers the strides. A stride of 0 is accepted, a negative one is not.
Result<ArrayRef> MultiArray::wrap(void* data, Shape shape, MultiArrayDataType type, Shape strides,
                                  Deallocator deallocator) {
    std::int64_t count = 0;
    bool ok = checked_count(shape, count) && strides.size() == shape.size();
    for (std::int64_t s : strides) ok = ok && s >= 0;
    if (!ok) {
        if (deallocator) deallocator(data);
        return err(array_error("Invalid multi-array shape " + format_list(shape) + " with strides " +
                               format_list(strides)));
    }
    auto array = std::shared_ptr<MultiArray>(new MultiArray());
    array->data_ = data;
    array->shape_ = std::move(shape);
    array->strides_ = std::move(strides);
    array->type_ = type;
    array->count_ = count;
    array->deallocator_ = std::move(deallocator);
    return array;
}

MultiArray::~MultiArray() {
    if (deallocator_) deallocator_(data_);
}

// Elements from the first to just past the last one in storage: shape {2, 3} with strides {16, 1}
// spans 1 + 16 + 2 = 19.
std::int64_t MultiArray::storage_span() const {
    if (count_ == 0) return 0;
    std::int64_t span = 1;
    for (std::size_t i = 0; i < shape_.size(); ++i) span += (shape_[i] - 1) * strides_[i];
    return span;
}

// Peels off one index per axis from the last, like digits. Index 4 in shape {2, 3} with strides
// {16, 1} is row 1, column 1, so offset 17. The index must lie in [0, count), which is not
// checked; a zero axis would divide by zero.
std::int64_t MultiArray::offset_of(std::int64_t linear) const {
    std::int64_t offset = 0;
    for (std::size_t i = shape_.size(); i-- > 0;) {
        std::int64_t d = shape_[i];
        offset += (linear % d) * strides_[i];
        linear /= d;
    }
    return offset;
}

double MultiArray::get(std::int64_t linear) const {
    std::int64_t o = offset_of(linear);
    switch (type_) {
        case MultiArrayDataType::float32: return static_cast<const float*>(data_)[o];
        case MultiArrayDataType::float64: return static_cast<const double*>(data_)[o];
        case MultiArrayDataType::int32: return static_cast<const std::int32_t*>(data_)[o];
        case MultiArrayDataType::float16: return half_to_float(static_cast<const std::uint16_t*>(data_)[o]);
    }
    return 0;
}

// Narrows to the stored type: int32 drops the fraction and needs a value within its range, and
// float16 goes through float.
void MultiArray::set(std::int64_t linear, double value) {
    std::int64_t o = offset_of(linear);
    switch (type_) {
        case MultiArrayDataType::float32: static_cast<float*>(data_)[o] = static_cast<float>(value); break;
        case MultiArrayDataType::float64: static_cast<double*>(data_)[o] = value; break;
        case MultiArrayDataType::int32: static_cast<std::int32_t*>(data_)[o] = static_cast<std::int32_t>(value); break;
        case MultiArrayDataType::float16:
            static_cast<std::uint16_t*>(data_)[o] = float_to_half(static_cast<float>(value));
            break;
    }
}

namespace {

// Walks the logical elements of an array in row-major order, calling `f(logical, offset)` once
// per innermost run of `run` elements that lie `inner` elements apart.
template <typename F>
void for_each_run(const MultiArray& a, F&& f) {
    const Shape& shape = a.shape();
    const Shape& strides = a.strides();
    if (a.count() == 0) return;
    if (shape.empty()) {
        // A scalar has no axis to walk and is passed on as one run of one element.
        f(0, 0, 1, 1);
        return;
    }
    std::size_t n = shape.size();
    std::int64_t run = shape[n - 1];
    std::int64_t inner = strides[n - 1];
    std::vector<std::int64_t> index(n, 0);
    std::int64_t logical = 0;
    while (true) {
        std::int64_t offset = 0;
        for (std::size_t i = 0; i + 1 < n; ++i) offset += index[i] * strides[i];
        f(logical, offset, run, inner);
        logical += run;
        // Advances the outer axes like an odometer: shape {2, 3, 4} yields six runs of 4. When no
        // outer axis is left to advance, the unsigned axis has wrapped past zero, which is the end
        // test below; a one-axis shape gets there after its single run.
        std::size_t axis = n - 1;
        while (axis-- > 0) {
            if (++index[axis] < shape[axis]) break;
            index[axis] = 0;
        }
        if (axis == static_cast<std::size_t>(-1)) return;
    }
}

}  // namespace

// The source must hold count() packed elements of the target's own type.
void copy_from_dense(const void* source, MultiArray& target) {
    std::size_t size = data_type_size(target.dataType());
    if (target.is_dense()) {
        // memmove allows the two blocks to overlap.
        if (target.count()) std::memmove(target.data(), source, static_cast<std::size_t>(target.count()) * size);
        return;
    }
    auto* dst = static_cast<unsigned char*>(target.data());
    auto* src = static_cast<const unsigned char*>(source);
    for_each_run(target, [&](std::int64_t logical, std::int64_t offset, std::int64_t run, std::int64_t inner) {
        if (inner == 1) {
            std::memcpy(dst + offset * size, src + logical * size, static_cast<std::size_t>(run) * size);
        } else {
            for (std::int64_t j = 0; j < run; ++j)
                std::memcpy(dst + (offset + j * inner) * size, src + (logical + j) * size, size);
        }
    });
}

// The mirror of copy_from_dense: here the strided offset applies to the source and the logical
// index to the packed target, which needs room for count() elements.
void copy_to_dense(const MultiArray& source, void* target) {
    std::size_t size = data_type_size(source.dataType());
    if (source.is_dense()) {
        if (source.count()) std::memmove(target, source.data(), static_cast<std::size_t>(source.count()) * size);
        return;
    }
    auto* dst = static_cast<unsigned char*>(target);
    auto* src = static_cast<const unsigned char*>(source.data());
    for_each_run(source, [&](std::int64_t logical, std::int64_t offset, std::int64_t run, std::int64_t inner) {
        if (inner == 1) {
            std::memcpy(dst + logical * size, src + offset * size, static_cast<std::size_t>(run) * size);
        } else {
            for (std::int64_t j = 0; j < run; ++j)
                std::memcpy(dst + (logical + j) * size, src + (offset + j * inner) * size, size);
        }
    });
}

// Copies raw bytes, so both arrays must have the same type and element count; neither is checked
// here.
void copy_elements(const MultiArray& source, MultiArray& target) {
    if (source.is_dense()) {
        copy_from_dense(source.data(), target);
        return;
    }
    // Packing first lets the two arrays have different strides without a walk over both at once.
    std::vector<unsigned char> dense(static_cast<std::size_t>(source.count()) * data_type_size(source.dataType()));
    copy_to_dense(source, dense.data());
    copy_from_dense(dense.data(), target);
}

}  // namespace kestrowave
