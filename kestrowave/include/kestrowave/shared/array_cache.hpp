#pragma once
// Multi-arrays a caller has finished with, kept by shape and data type and handed out again
// instead of allocating new aligned arrays. One instance serves the process.
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "kestrowave/ml/multi_array.hpp"
#include "kestrowave/shared/logging.hpp"

namespace kestrowave {

struct CacheKey {
    Shape shape;
    MultiArrayDataType dataType;
    bool operator<(const CacheKey& o) const {
        return std::tie(shape, dataType) < std::tie(o.shape, o.dataType);
    }
    bool operator==(const CacheKey& o) const = default;
};

class MLArrayCache {
public:
    explicit MLArrayCache(std::int64_t maxCacheSize = 100);

    // An array of the shape and type: the last one given back for that key, else a new aligned
    // array (contents not cleared).
    Result<ArrayRef> getArray(const Shape& shape, MultiArrayDataType type);
    void returnArray(ArrayRef array);
    void preWarm(const std::vector<std::pair<Shape, MultiArrayDataType>>& shapes);
    void clear();

    // Arrays kept for a key, and keys known (including empty lists).
    std::size_t cached(const Shape& shape, MultiArrayDataType type);
    std::size_t keys();

private:
    std::mutex mutex_;
    std::map<CacheKey, std::vector<ArrayRef>> cache_;
    std::int64_t maxCacheSize_;
    AppLogger logger_{"MLArrayCache"};
};

// The process-wide cache; made on first use, never destroyed.
MLArrayCache& sharedMLArrayCache();

}  // namespace kestrowave
