// One value of any type, or nothing. Copies share the stored value; a move
// takes it over and leaves the source empty.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>

#include "Util/util.h"

namespace toolkit {

class Any {
public:
    using Ptr = std::shared_ptr<Any>;

    Any() = default;
    ~Any() = default;
    Any(const Any &that) = default;
    Any(Any &&that) noexcept : m_type(that.m_type), m_data(std::move(that.m_data)) { that.m_type = nullptr; }
    Any &operator=(const Any &that) = default;
    Any &operator=(Any &&that) noexcept {
        if (this != &that) {
            m_type = that.m_type;
            m_data = std::move(that.m_data);
            that.m_type = nullptr;
        }
        return *this;
    }

    // Stores a new T made from args.
    template <typename T, typename... ArgsType> void set(ArgsType &&...args) {
        m_data = std::make_shared<T>(std::forward<ArgsType>(args)...);
        m_type = &typeid(T);
    }

    // The stored T. Throws std::invalid_argument when empty, or (with safe)
    // when the stored type is not exactly T.
    template <typename T> T &get(bool safe = true) {
        check<T>(safe);
        return *static_cast<T *>(m_data.get());
    }
    template <typename T> const T &get(bool safe = true) const {
        check<T>(safe);
        return *static_cast<const T *>(m_data.get());
    }

    template <typename T> bool is() const { return m_type && *m_type == typeid(T); }
    bool empty() const { return !m_data; }
    explicit operator bool() const { return !empty(); }
    void reset() {
        m_type = nullptr;
        m_data.reset();
    }
    // Name of the stored type, empty when nothing is stored.
    std::string type_name() const { return m_type ? demangle(m_type->name()) : std::string(); }

private:
    template <typename T> void check(bool safe) const {
        if (!m_data) {
            throw std::invalid_argument("Any is empty");
        }
        if (safe && !is<T>()) {
            throw std::invalid_argument("Any::get(): " + demangle(m_type->name()) + " unable cast to " +
                                        demangle(typeid(T).name()));
        }
    }

    const std::type_info *m_type = nullptr;
    std::shared_ptr<void> m_data;
};

} // namespace toolkit
