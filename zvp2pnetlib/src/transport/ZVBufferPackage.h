// Buffer views over memory the QUIC layer does not own: the memory must
// outlive them.
#pragma once

#include <cstdint>

#include "Network/Buffer.h"

namespace p2sp {

// A pointer and a size, set by assign.
class ZVBufferPackage : public toolkit::Buffer {
public:
    ZVBufferPackage() = default;
    ~ZVBufferPackage() override = default;
    void assign(const uint8_t *data, uint32_t len) {
        m_data = data;
        m_size = len;
    }
    char *data() const override { return const_cast<char *>(reinterpret_cast<const char *>(m_data)); }
    size_t size() const override { return m_size; }

private:
    const uint8_t *m_data = nullptr;
    uint32_t m_size = 0;
};

// A window (offset, size) over total bytes; size 0 means the rest.
class ZVBufferDataOffset : public toolkit::Buffer {
public:
    ZVBufferDataOffset(const uint8_t *data, uint32_t total, uint64_t offset, uint64_t size)
        : m_data(data), m_total(total) {
        setup(offset, size);
    }
    ~ZVBufferDataOffset() override = default;
    char *data() const override {
        return const_cast<char *>(reinterpret_cast<const char *>(m_data)) + m_offset;
    }
    size_t size() const override { return m_size; }

private:
    void setup(uint64_t offset, uint64_t size) {
        // A window past the memory would read beyond it: cut to what exists.
        m_offset = offset > m_total ? m_total : offset;
        uint64_t rest = m_total - m_offset;
        m_size = size == 0 || size > rest ? rest : size;
    }

    const uint8_t *m_data;
    uint32_t m_total;
    uint64_t m_offset = 0;
    uint64_t m_size = 0;
};

} // namespace p2sp
