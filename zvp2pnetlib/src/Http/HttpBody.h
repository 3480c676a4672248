// Bodies: sources of bytes that the HTTP code pulls in pieces. The client
// sends a request body with one, the server session its response bodies.
//
// A body is used by one connection on one poller thread and is not locked.
// Reading only moves forward: a body that has been read out stays empty.
// The file-mapping cache behind getSharedMmap is shared by all threads and
// guarded by its own mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "Network/Buffer.h"
#include "Util/ResourcePool.h"

namespace p2sp {

// The form fields of a multipart body, in byte order of their names.
using HttpArgs = std::map<std::string, std::string>;

class HttpBody : public std::enable_shared_from_this<HttpBody> {
public:
    using Ptr = std::shared_ptr<HttpBody>;

    HttpBody() = default;
    virtual ~HttpBody() = default;
    HttpBody(const HttpBody &) = delete;
    HttpBody &operator=(const HttpBody &) = delete;

    // Bytes still to read; negative for a file body whose file could not be
    // opened.
    virtual int64_t remainSize() { return 0; }

    // At most size bytes, or null at the end (and for size 0).
    virtual toolkit::Buffer::Ptr readData(size_t size) {
        (void)size;
        return nullptr;
    }

    // Calls cb at once, on the calling thread, with readData(size).
    virtual void readDataAsync(size_t size, const std::function<void(const toolkit::Buffer::Ptr &buf)> &cb) {
        cb(readData(size));
    }

    // -1: no body sends its file to a socket directly.
    virtual int sendFile(int fd) {
        (void)fd;
        return -1;
    }
};

// A body over a text.
class HttpStringBody : public HttpBody {
public:
    using Ptr = std::shared_ptr<HttpStringBody>;

    explicit HttpStringBody(std::string str);

    int64_t remainSize() override;
    toolkit::Buffer::Ptr readData(size_t size) override;

private:
    uint64_t m_offset = 0;
    std::string m_str;
};

// A body over one buffer, handed out whole at the first read and released.
class HttpBufferBody : public HttpBody {
public:
    using Ptr = std::shared_ptr<HttpBufferBody>;

    explicit HttpBufferBody(toolkit::Buffer::Ptr buffer);

    int64_t remainSize() override;
    toolkit::Buffer::Ptr readData(size_t size) override;

private:
    toolkit::Buffer::Ptr m_buffer;
};

// A window on a shared read-only mapping of a file; holds the mapping alive.
class BufferMmap : public toolkit::Buffer {
public:
    using Ptr = std::shared_ptr<BufferMmap>;

    BufferMmap(const std::shared_ptr<char> &map_addr, size_t offset, size_t size);

    char *data() const override { return m_data; }
    size_t size() const override { return static_cast<size_t>(m_size); }

private:
    char *m_data;
    uint64_t m_size;
    std::shared_ptr<char> m_map_addr;
};

// A read-only view of the whole file at file_path, shared with every other
// caller that asks for the same unchanged file while a view is alive. Null when
// the file cannot be opened (file_size -1, nothing logged) or mapped (a file of
// length 0 cannot be; file_size is then its size and a warning is logged).
// Safe to call from any thread.
std::shared_ptr<char> getSharedMmap(const std::string &file_path, int64_t &file_size);

// A file, or a byte range of it. Reads through the shared mapping when asked to
// and one can be made, otherwise with plain positioned reads into pooled
// buffers.
class HttpFileBody : public HttpBody {
public:
    using Ptr = std::shared_ptr<HttpFileBody>;

    HttpFileBody(const std::string &file_path, bool use_mmap);

    int64_t remainSize() override;
    toolkit::Buffer::Ptr readData(size_t size) override;

    // Limits the body to max_size bytes from offset, counted from the file's
    // start. The range must lie inside what the body can still deliver
    // (initially the whole file); otherwise toolkit::AssertFailedException is
    // thrown naming the range and the body is unchanged.
    void setRange(uint64_t offset, uint64_t max_size);

    // From here on readData hands out ranges of the open file
    // (toolkit::BufferFile, at least kFileRangePiece bytes each) for a plain
    // TCP socket to send with sendfile. False, and nothing changes, when the
    // file cannot be opened or no longer holds the body's bytes.
    bool useFileRanges();
    static constexpr size_t kFileRangePiece = 1024 * 1024;

private:
    toolkit::Buffer::Ptr readFile(size_t size);

    std::string m_path;
    bool m_file_ranges = false;

    int64_t m_read_to = 0;
    int64_t m_file_offset = 0;
    std::shared_ptr<FILE> m_fp;
    std::shared_ptr<char> m_map_addr;
    toolkit::ResourcePool<toolkit::BufferRaw> m_pool;
};

// A multipart/form-data upload of the form fields and one file, sent as the
// field "file".
class HttpMultiFormBody : public HttpBody {
public:
    using Ptr = std::shared_ptr<HttpMultiFormBody>;

    // Throws std::invalid_argument when the file cannot be opened.
    HttpMultiFormBody(const HttpArgs &args, const std::string &file_path, const std::string &boundary);

    int64_t remainSize() override;
    toolkit::Buffer::Ptr readData(size_t size) override;

    // The value for the request's Content-Type.
    static std::string multiFormContentType(const std::string &boundary);
    // The field parts and the head of the file part.
    static std::string multiFormBodyPrefix(const HttpArgs &args, const std::string &boundary,
                                           const std::string &file_name);
    // The end of the file part and the closing boundary, with no line end.
    static std::string multiFormBodySuffix(const std::string &boundary);

private:
    uint64_t m_offset = 0;
    uint64_t m_total_size = 0;
    std::string m_prefix;
    std::string m_suffix;
    HttpFileBody::Ptr m_file_body;
};

} // namespace p2sp
