/*
 * Implements a heap block that grows or shrinks by replacement, and a string seen through a
 * movable window. Both accept input that lies in their own storage: the block copies before it
 * frees the old memory, and the string just moves its window. Sizes are checked for wraparound
 * before they are used to allocate.
 */
#include "Network/Buffer.h"

#include <cstring>
#include <functional>
#include <new>

namespace toolkit {

namespace {

// std::less orders unrelated pointers too, where a plain < gives no defined order. The end pointer
// itself counts as outside.
bool pointsInto(const char *p, const char *begin, size_t len) {
    std::less_equal<const char *> le;
    std::less<const char *> lt;
    return begin && le(begin, p) && lt(p, begin + len);
}

} // namespace

std::string Buffer::toString() const {
    size_t len = size();
    return len ? std::string(data(), len) : std::string();
}

BufferRaw::Ptr BufferRaw::create() {
    // The constructor is protected, so std::make_shared could not call it.
    return Ptr(new BufferRaw());
}

BufferRaw::BufferRaw(size_t capacity) {
    // setCapacity(0) would still allocate, because fits() is false without a block.
    if (capacity) {
        setCapacity(capacity);
    }
}

BufferRaw::~BufferRaw() {
    delete[] m_data;
}

void BufferRaw::setSize(size_t size) {
    if (size > m_capacity) {
        throw std::invalid_argument("Buffer::setSize out of range");
    }
    m_size = size;
}

// A block of 4096 is kept for 2049 bytes but not for 2048; one of 2047 is kept for 0 to 2047.
bool BufferRaw::fits(size_t capacity) const {
    // capacity / 2 < n is c < 2n without overflow.
    return m_data && m_capacity >= capacity && (m_capacity < 2048 || m_capacity / 2 < capacity);
}

void BufferRaw::replaceBlock(size_t capacity, const char *src, size_t len) {
    if (capacity == SIZE_MAX) {
        throw std::bad_alloc();
    }
    // The spare byte keeps data()[size()] writable for callers that terminate the bytes.
    char *block = new char[capacity + 1];
    block[capacity] = '\0';
    if (len) {
        memcpy(block, src, len);
    }
    // Freed only now: src may lie in the old block, and a throwing new leaves the buffer
    // unchanged.
    delete[] m_data;
    m_data = block;
    m_capacity = capacity;
    if (m_size > capacity) {
        m_size = capacity;
    }
}

void BufferRaw::setCapacity(size_t capacity) {
    if (!fits(capacity)) {
        replaceBlock(capacity);
    }
}

void BufferRaw::assign(const char *data, size_t size) {
    if (!data) {
        size = 0;
    } else if (!size) {
        size = strlen(data);
    }
    // Checked before size + 1 can wrap to 0 and seem to fit.
    if (size == SIZE_MAX) {
        throw std::bad_alloc();
    }
    if (fits(size + 1)) {
        if (size) {
            memmove(m_data, data, size);
        }
    } else {
        replaceBlock(size + 1, data, size);
    }
    m_data[size] = '\0';
    m_size = size;
}

BufferLikeString &BufferLikeString::append(const char *data, size_t len) {
    if (len == 0) {
        return *this;
    }
    // Compacting would move bytes that data may point at; the standard string handles the rest.
    if (m_erase_head > m_str.capacity() / 2 && !pointsInto(data, m_str.data(), m_str.size())) {
        moveData();
    }
    if (m_erase_tail == 0) {
        m_str.append(data, len);
    } else {
        // The position counts from the string's start: with "abcdef", head 1 and tail 2, new bytes
        // go in at 4, before "ef".
        m_str.insert(m_erase_head + size(), data, len);
    }
    return *this;
}

BufferLikeString &BufferLikeString::assign(const char *data, size_t len) {
    if (len == 0) {
        return *this;
    }
    const char *begin = m_str.data();
    if (pointsInto(data, begin, m_str.size())) {
        size_t head = data - begin;
        // Subtracting avoids the overflow of head + len. In a 10-byte string, a range at 4 of
        // length 3 gives head 4 and tail 3.
        if (len > m_str.size() - head) {
            throw std::out_of_range("BufferLikeString::assign out_of_range");
        }
        m_erase_head = head;
        m_erase_tail = m_str.size() - head - len;
        if (m_erase_tail) {
            // Keeps the 0 after the visible bytes; the byte overwritten is dropped.
            m_str[head + len] = '\0';
        }
        return *this;
    }
    m_str.assign(data, len);
    m_erase_head = 0;
    m_erase_tail = 0;
    return *this;
}

void BufferLikeString::clear() {
    m_erase_head = 0;
    m_erase_tail = 0;
    m_str.clear();
}

// The tail counts from the string's end, so erasing the front leaves it valid.
void BufferLikeString::moveData() {
    if (m_erase_head) {
        m_str.erase(0, m_erase_head);
        m_erase_head = 0;
    }
}

} // namespace toolkit
