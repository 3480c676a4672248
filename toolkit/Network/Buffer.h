#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

#include "Util/ObjectStatistic.h"
#include "Util/ResourcePool.h"
#include "Util/noncopyable.h"

namespace toolkit {

class BufferFile;

// The byte buffer that sockets, TLS, HTTP and WebSocket code pass on by
// reference-counted pointer. Buffers carry no lock: one thread fills a buffer
// before handing it on, and its bytes do not change once it is queued.
class Buffer : public noncopyable {
public:
    using Ptr = std::shared_ptr<Buffer>;

    Buffer() = default;
    virtual ~Buffer() = default;

    // First byte; may be null while size() is 0.
    virtual char *data() const = 0;
    virtual size_t size() const = 0;
    // A copy of the size() bytes at data().
    virtual std::string toString() const;
    virtual size_t getCapacity() const { return size(); }
    // The file range this buffer stands for (a BufferFile), else null: the
    // socket's send path asks it of every buffer, so no cast is needed.
    virtual const BufferFile *fileRange() const { return nullptr; }

private:
    ObjectStatistic<Buffer> m_statistic;
};

// Heap bytes with a size and a capacity. Fill it by: setCapacity(n), write at
// most n bytes through data(), setSize(written). One byte past the capacity is
// always allocated, so data()[size()] is writable (assign() stores a 0 there).
class BufferRaw : public Buffer {
public:
    using Ptr = std::shared_ptr<BufferRaw>;

    // A buffer of capacity 0, size 0 and null data, not pooled.
    static Ptr create();

    ~BufferRaw() override;

    char *data() const override { return m_data; }
    size_t size() const override { return m_size; }
    size_t getCapacity() const override { return m_capacity; }

    // Throws std::invalid_argument "Buffer::setSize out of range" when size
    // exceeds the capacity; the size is then unchanged.
    virtual void setSize(size_t size);

    // Room for at least capacity bytes. A block under 2048 bytes is kept for
    // any request that fits, a larger one while the request is more than half
    // of it; otherwise a block of exactly capacity bytes replaces it and the
    // old contents are dropped (the size is cut to the new capacity).
    void setCapacity(size_t capacity);

    // Copies size bytes (0: the NUL-terminated text at data) and stores a 0
    // byte after them that is not counted. data may lie inside this buffer.
    void assign(const char *data, size_t size = 0);

protected:
    friend class ResourcePool_l<BufferRaw>;
    explicit BufferRaw(size_t capacity = 0);

private:
    bool fits(size_t capacity) const;
    // Replaces the block by a new one of exactly capacity bytes, copying len
    // bytes from src first (src may lie in the old block).
    void replaceBlock(size_t capacity, const char *src = nullptr, size_t len = 0);

    size_t m_size = 0;
    size_t m_capacity = 0;
    char *m_data = nullptr;
    ObjectStatistic<BufferRaw> m_statistic;
};

// A string with a consumed front (erase head) and a dropped back (erase tail),
// so a parser consumes from the front without copying. A 0 byte always follows
// the visible bytes, and that byte may be written.
class BufferLikeString : public Buffer {
public:
    using Ptr = std::shared_ptr<BufferLikeString>;

    BufferLikeString() = default;
    BufferLikeString(std::string str) : m_str(std::move(str)) {}
    ~BufferLikeString() override = default;

    char *data() const override { return const_cast<char *>(m_str.data()) + m_erase_head; }
    size_t size() const override { return m_str.size() - m_erase_head - m_erase_tail; }

    // Adds bytes after the visible ones, in front of any dropped back;
    // compacts the consumed front first once it outgrows half the capacity.
    BufferLikeString &append(const char *data, size_t len);

    // len 0 leaves the buffer unchanged. A range starting inside the string
    // becomes the visible window without copying (std::out_of_range
    // "BufferLikeString::assign out_of_range", buffer unchanged, when it runs
    // past the string's end); any other range is copied in.
    BufferLikeString &assign(const char *data, size_t len);

    // Empties the buffer and keeps the string's capacity.
    void clear();
    bool empty() const { return size() == 0; }

private:
    // Drops the consumed front from the string.
    void moveData();

    size_t m_erase_head = 0;
    size_t m_erase_tail = 0;
    std::string m_str;
    ObjectStatistic<BufferLikeString> m_statistic;
};

// A read-only window (offset, length) over an owned container with data() and
// size(), such as std::string. Length 0 means to the end. A window outside
// the container throws std::out_of_range.
template <typename C> class BufferOffset : public Buffer {
public:
    using Ptr = std::shared_ptr<BufferOffset>;

    explicit BufferOffset(C data, size_t offset = 0, size_t len = 0) : m_data(std::move(data)) {
        setup(offset, len);
    }
    ~BufferOffset() override = default;

    char *data() const override { return const_cast<char *>(m_data.data()) + m_offset; }
    size_t size() const override { return m_size; }

private:
    void setup(size_t offset, size_t len) {
        size_t total = m_data.size();
        if (offset > total || len > total - offset) {
            throw std::out_of_range("BufferOffset window out of range: offset " + std::to_string(offset) +
                                    ", length " + std::to_string(len) + ", data size " +
                                    std::to_string(total));
        }
        m_offset = offset;
        m_size = len ? len : total - offset;
    }

    C m_data;
    size_t m_size = 0;
    size_t m_offset = 0;
};

// A range of an open file that a plain TCP socket writes with sendfile, so
// the bytes never pass through user memory. It has no bytes of its own
// (data() is null, toString() empty): only a socket without TLS may send it.
class BufferFile : public Buffer {
public:
    using Ptr = std::shared_ptr<BufferFile>;

    // file keeps the descriptor open while the range waits to be sent.
    BufferFile(std::shared_ptr<void> file, int fd, int64_t offset, size_t size)
        : m_file(std::move(file)), m_fd(fd), m_offset(offset), m_size(size) {}

    char *data() const override { return nullptr; }
    size_t size() const override { return m_size; }
    std::string toString() const override { return {}; }
    const BufferFile *fileRange() const override { return this; }

    int fd() const { return m_fd; }
    int64_t offset() const { return m_offset; }

private:
    std::shared_ptr<void> m_file;
    int m_fd;
    int64_t m_offset;
    size_t m_size;
};

} // namespace toolkit
