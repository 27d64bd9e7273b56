// The storage parsed nodes are carved from.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace vantor::yaml::detail {

// Parsed nodes are carved from blocks shared by the whole tree rather than allocated one by one
// (a large configuration has hundreds of thousands). The blocks go when the last node carved
// from them does, so nodes may still outlive their document.
class NodePool {
public:
    void* take(std::size_t bytes, std::size_t align) {
        std::size_t at = (used_ + align - 1) & ~(align - 1);
        if (blocks_.empty() || at + bytes > size_) {
            // Blocks grow with the document, so a small one stays small.
            if (!blocks_.empty()) size_ = std::min(2 * size_, maxBlock);
            size_ = std::max(size_, bytes);
            blocks_.emplace_back(new std::byte[size_]);
            at = 0;
        }
        used_ = at + bytes;
        return blocks_.back().get() + at;
    }

    std::atomic<std::size_t> users{0};  // allocators, one in each node's control block

private:
    static constexpr std::size_t maxBlock = 1 << 20;
    std::vector<std::unique_ptr<std::byte[]>> blocks_;
    std::size_t size_ = 4096;
    std::size_t used_ = 0;
};

template <class T>
class PoolAllocator {
public:
    using value_type = T;

    explicit PoolAllocator(NodePool* pool) noexcept : pool_(pool) {
        pool_->users.fetch_add(1, std::memory_order_relaxed);
    }
    PoolAllocator(const PoolAllocator& other) noexcept : PoolAllocator(other.pool_) {}
    template <class U>
    PoolAllocator(const PoolAllocator<U>& other) noexcept : PoolAllocator(other.pool_) {}
    PoolAllocator& operator=(PoolAllocator other) noexcept {
        std::swap(pool_, other.pool_);
        return *this;
    }
    ~PoolAllocator() {
        if (pool_->users.fetch_sub(1, std::memory_order_acq_rel) == 1) delete pool_;
    }

    T* allocate(std::size_t n) { return static_cast<T*>(pool_->take(n * sizeof(T), alignof(T))); }
    void deallocate(T*, std::size_t) noexcept {}

    template <class U>
    bool operator==(const PoolAllocator<U>& other) const noexcept { return pool_ == other.pool_; }

private:
    template <class U>
    friend class PoolAllocator;
    NodePool* pool_;
};

}  // namespace vantor::yaml::detail
