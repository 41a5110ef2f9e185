/*
 * Recycles ML arrays through lists keyed by shape and element type, to spare repeated allocation.
 * getArray() hands a cached array out of its list or creates one, returnArray() puts it back if
 * its list has room, and preWarm() fills lists ahead of use. One mutex guards the map and is held
 * during allocation too.
 */
#include "kestrowave/shared/array_cache.hpp"

#include <algorithm>
#include <cstring>

#include "kestrowave/ml/aligned.hpp"

namespace kestrowave {

MLArrayCache::MLArrayCache(std::int64_t maxCacheSize) : maxCacheSize_(maxCacheSize) {}

Result<ArrayRef> MLArrayCache::getArray(const Shape& shape, MultiArrayDataType type) {
    std::lock_guard lock(mutex_);
    auto it = cache_.find(CacheKey{shape, type});
    if (it != cache_.end() && !it->second.empty()) {
        ArrayRef array = std::move(it->second.back());
        it->second.pop_back();
        return array;
    }
    return ANEOptimizer::createANEAlignedArray(shape, type);
}

void MLArrayCache::returnArray(ArrayRef array) {
    if (!array) return;
    std::lock_guard lock(mutex_);
    // Built before the array is moved away, as the log line below still needs the shape.
    CacheKey key{array->shape(), array->dataType()};
    std::int64_t keys = static_cast<std::int64_t>(cache_.size());
    // The budget is split evenly over the keys present now: 100 over 4 keys allows 25 arrays each,
    // and a further one is simply let go. Lists already longer than a shrunken share are not
    // trimmed.
    std::int64_t limit = maxCacheSize_ / (keys > 0 ? keys : 1);
    auto found = cache_.find(key);
    std::size_t held = found == cache_.end() ? 0 : found->second.size();
    if (static_cast<std::int64_t>(held) >= limit) return;
    // Only float32 storage is zeroed, over its whole span; arrays of other types come back from
    // getArray() with their old contents.
    if (array->dataType() == MultiArrayDataType::float32 && array->count() > 0)
        std::memset(array->data(), 0, static_cast<std::size_t>(array->storage_span()) * sizeof(float));
    cache_[key].push_back(std::move(array));
    logger_.debug("Returned array to cache for shape: " + format_list(key.shape));
}

void MLArrayCache::preWarm(const std::vector<std::pair<Shape, MultiArrayDataType>>& shapes) {
    std::lock_guard lock(mutex_);
    std::size_t n = shapes.size();
    logger_.info("Pre-warming cache with " + std::to_string(n) + " shapes");
    // No shapes: nothing to divide the budget among.
    if (n == 0) return;
    // At most 5 per shape: a budget of 100 gives 5 each for 3 shapes and 2 each for 40. Above 100
    // shapes nothing is created.
    std::int64_t per_shape = n > 100 ? 0 : std::min<std::int64_t>(maxCacheSize_ / static_cast<std::int64_t>(n), 5);
    for (auto& [shape, type] : shapes) {
        std::vector<ArrayRef> made;
        bool failed = false;
        for (std::int64_t i = 0; i < per_shape; ++i) {
            auto array = ANEOptimizer::createANEAlignedArray(shape, type);
            if (!array) {
                logger_.error("Failed to pre-warm shape " + format_list(shape) + ": " + array.error().description);
                failed = true;
                break;
            }
            made.push_back(std::move(array.value()));
        }
        // This replaces the list, dropping arrays cached earlier for the same key. A shape that
        // failed keeps its former list, and the loop goes on with the next.
        if (!failed) cache_[CacheKey{shape, type}] = std::move(made);
    }
}

void MLArrayCache::clear() {
    std::lock_guard lock(mutex_);
    cache_.clear();
    logger_.info("Cache cleared");
}

std::size_t MLArrayCache::cached(const Shape& shape, MultiArrayDataType type) {
    std::lock_guard lock(mutex_);
    auto it = cache_.find(CacheKey{shape, type});
    return it == cache_.end() ? 0 : it->second.size();
}

// A key whose list has been emptied still counts, here and in the split made by returnArray().
std::size_t MLArrayCache::keys() {
    std::lock_guard lock(mutex_);
    return cache_.size();
}

MLArrayCache& sharedMLArrayCache() {
    // Never deleted, so it stays usable while other statics are destroyed at exit.
    static auto* cache = new MLArrayCache();
    return *cache;
}

}  // namespace kestrowave
