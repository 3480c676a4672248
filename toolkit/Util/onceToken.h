// Run-once and scope-exit guard: runs an entry action at construction and an
// exit action at destruction. As a function-local static it runs the entry
// action once per process.
#pragma once

#include <cstddef>
#include <functional>
#include <utility>

namespace toolkit {

class onceToken {
public:
    using task = std::function<void()>;

    onceToken(const task &onConstructed, task onDestructed = nullptr)
        : m_onDestructed(std::move(onDestructed)) {
        if (onConstructed) {
            onConstructed();
        }
    }

    // Only an exit action: a scope guard.
    explicit onceToken(std::nullptr_t, task onDestructed = nullptr)
        : m_onDestructed(std::move(onDestructed)) {}

    ~onceToken() {
        if (m_onDestructed) {
            m_onDestructed();
        }
    }

    onceToken(const onceToken &) = delete;
    onceToken &operator=(const onceToken &) = delete;

private:
    task m_onDestructed;
};

} // namespace toolkit
