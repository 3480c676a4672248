#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace toolkit {

template <typename C> class ResourcePool;

// Core of a recycling pool. It never blocks: the busy flag is a try-lock, and
// under contention an object is made or deleted instead of waiting.
// obtain2() and the deleters it hands out are safe from any thread, also after
// the pool is gone (a released object is then deleted).
template <typename C> class ResourcePool_l : public std::enable_shared_from_this<ResourcePool_l<C>> {
public:
    using ValuePtr = std::shared_ptr<C>;

    explicit ResourcePool_l(size_t keep = 8) : m_pool_size(keep) {
        m_alloc = []() -> C * { return new C(); };
        // Reserved up front so that recycling, which runs in deleters, never allocates.
        m_objs.reserve(m_pool_size);
    }

    ~ResourcePool_l() {
        for (auto obj : m_objs) {
            delete obj;
        }
    }

    ResourcePool_l(const ResourcePool_l &) = delete;
    ResourcePool_l &operator=(const ResourcePool_l &) = delete;

    // An object whose last reference hands it back to the pool, or deletes it
    // when the pool no longer exists.
    ValuePtr obtain2() {
        std::weak_ptr<ResourcePool_l> weak_self = m_weak_self;
        return ValuePtr(getPtr(), [weak_self](C *ptr) {
            if (auto strong_self = weak_self.lock()) {
                strong_self->recycle(ptr);
            } else {
                delete ptr;
            }
        });
    }

private:
    friend class ResourcePool<C>;

    // Holds the busy flag for one scope when it was free.
    class TryLock {
    public:
        explicit TryLock(std::atomic_flag &flag) : m_flag(flag) {
            m_owned = !m_flag.test_and_set(std::memory_order_acquire);
        }
        ~TryLock() {
            if (m_owned) {
                m_flag.clear(std::memory_order_release);
            }
        }
        bool owned() const { return m_owned; }

    private:
        std::atomic_flag &m_flag;
        bool m_owned;
    };

    void setup() { m_weak_self = this->shared_from_this(); }

    C *getPtr() {
        TryLock lock(m_busy);
        if (!lock.owned() || m_objs.empty()) {
            return m_alloc();
        }
        C *obj = m_objs.back();
        m_objs.pop_back();
        return obj;
    }

    void recycle(C *obj) {
        TryLock lock(m_busy);
        if (!lock.owned() || m_objs.size() >= m_pool_size) {
            delete obj;
            return;
        }
        m_objs.push_back(obj);
    }

    size_t m_pool_size = 8;
    std::vector<C *> m_objs;
    std::function<C *()> m_alloc;
    std::atomic_flag m_busy = ATOMIC_FLAG_INIT;
    std::weak_ptr<ResourcePool_l> m_weak_self;
};

// A small pool of objects, at most keep (8 by default) kept idle and reused
// last in, first out. Objects come back in the state they were released in.
template <typename C> class ResourcePool {
public:
    using ValuePtr = std::shared_ptr<C>;

    explicit ResourcePool(size_t keep = 8) {
        m_pool = std::make_shared<ResourcePool_l<C>>(keep);
        m_pool->setup();
    }

    ValuePtr obtain2() { return m_pool->obtain2(); }

private:
    std::shared_ptr<ResourcePool_l<C>> m_pool;
};

} // namespace toolkit
