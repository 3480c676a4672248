#include "Http/HttpBody.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Http/Assert.h"
#include "Util/File.h"
#include "Util/SpdLogStream.h"
#include "Util/uv_errno.h"

namespace p2sp {

// ---- text and buffer bodies -------------------------------------------------

HttpStringBody::HttpStringBody(std::string str) : m_str(std::move(str)) {}

int64_t HttpStringBody::remainSize() {
    return static_cast<int64_t>(m_str.size() - m_offset);
}

toolkit::Buffer::Ptr HttpStringBody::readData(size_t size) {
    size = static_cast<size_t>(std::min<uint64_t>(size, m_str.size() - m_offset));
    if (!size) {
        return nullptr;
    }
    // Only the window is copied, so reading a long text in pieces stays linear.
    auto ret = std::make_shared<toolkit::BufferOffset<std::string>>(m_str.substr(m_offset, size));
    m_offset += size;
    return ret;
}

HttpBufferBody::HttpBufferBody(toolkit::Buffer::Ptr buffer) : m_buffer(std::move(buffer)) {}

int64_t HttpBufferBody::remainSize() {
    return m_buffer ? static_cast<int64_t>(m_buffer->size()) : 0;
}

toolkit::Buffer::Ptr HttpBufferBody::readData(size_t size) {
    (void)size;
    return std::move(m_buffer);
}

// ---- shared file mappings ---------------------------------------------------

BufferMmap::BufferMmap(const std::shared_ptr<char> &map_addr, size_t offset, size_t size)
    : m_data(map_addr.get() + offset), m_size(size), m_map_addr(map_addr) {}

namespace {

// What a cached view was made from: a view is reused only while the file at
// the path is still the same file with the same size and modification time,
// so a replaced or rewritten file is never served from an old view.
struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime = {};

    static FileIdentity of(const struct stat &st) {
        return FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
    }
    bool operator==(const FileIdentity &o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

struct MmapEntry {
    char *addr = nullptr;
    int64_t size = 0;
    std::weak_ptr<char> view;
    FileIdentity identity;
};

struct MmapCache {
    std::mutex mtx;
    std::unordered_map<std::string, MmapEntry> entries;
};

// Never destroyed: views may be released by bodies that outlive static
// destruction.
MmapCache &mmapCache() {
    static MmapCache *cache = new MmapCache;
    return *cache;
}

// Opens a regular file for reading. Other kinds are refused with errno set
// (EISDIR for a folder); O_NONBLOCK keeps a FIFO from blocking the open.
FILE *openRegularFile(const std::string &path, struct stat &st) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return nullptr;
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        int err = S_ISDIR(st.st_mode) ? EISDIR : (errno ? errno : EINVAL);
        ::close(fd);
        errno = err;
        return nullptr;
    }
    // Reads of a regular file never block, so the flag can stay.
    FILE *fp = ::fdopen(fd, "rb");
    if (!fp) {
        int err = errno;
        ::close(fd);
        errno = err;
    }
    return fp;
}

} // namespace

std::shared_ptr<char> getSharedMmap(const std::string &file_path, int64_t &file_size) {
    struct stat path_st = {};
    bool have_stat = ::stat(file_path.c_str(), &path_st) == 0;
    auto &cache = mmapCache();
    {
        std::lock_guard<std::mutex> lck(cache.mtx);
        auto it = cache.entries.find(file_path);
        if (it != cache.entries.end() && have_stat && it->second.identity == FileIdentity::of(path_st)) {
            if (auto view = it->second.view.lock()) {
                file_size = it->second.size;
                return view;
            }
        }
    }

    struct stat st = {};
    std::unique_ptr<FILE, int (*)(FILE *)> fp(openRegularFile(file_path, st), &::fclose);
    if (!fp) {
        file_size = -1;
        return nullptr;
    }
    int fd = ::fileno(fp.get());
    if (fd < 0) {
        WarnL << "fileno failed:" << toolkit::get_uv_errmsg(false);
        return nullptr;
    }
    file_size = static_cast<int64_t>(st.st_size);
    size_t length = static_cast<size_t>(st.st_size);
    void *addr = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
    if (addr == MAP_FAILED) {
        WarnL << "mmap() " << file_path << " failed:" << toolkit::get_uv_errmsg(false);
        return nullptr;
    }
    // The mapping outlives the descriptor, which closes when fp goes.
    std::shared_ptr<char> view(static_cast<char *>(addr), [file_path, length](char *ptr) {
        // Leave the cache before unmapping, so the address cannot be reused by
        // a new view while the old entry still names it.
        {
            auto &cache = mmapCache();
            std::lock_guard<std::mutex> lck(cache.mtx);
            auto it = cache.entries.find(file_path);
            if (it != cache.entries.end() && it->second.view.expired()) {
                cache.entries.erase(it);
            }
        }
        ::munmap(ptr, length);
    });

    std::lock_guard<std::mutex> lck(cache.mtx);
    cache.entries[file_path] = MmapEntry{view.get(), file_size, view, FileIdentity::of(st)};
    return view;
}

// ---- file body --------------------------------------------------------------

HttpFileBody::HttpFileBody(const std::string &file_path, bool use_mmap) : m_path(file_path) {
    if (use_mmap) {
        m_map_addr = getSharedMmap(file_path, m_read_to);
    }
    if (!m_map_addr && m_read_to != -1) {
        struct stat st = {};
        FILE *fp = openRegularFile(file_path, st);
        if (!fp) {
            m_read_to = -1;
            return;
        }
        m_fp.reset(fp, &::fclose);
        if (!m_read_to) {
            m_read_to = static_cast<int64_t>(toolkit::File::fileSize(fp));
        }
    }
}

int64_t HttpFileBody::remainSize() {
    return m_read_to - m_file_offset;
}

void HttpFileBody::setRange(uint64_t offset, uint64_t max_size) {
    // Written so that no sum can wrap: a range past the end is refused, never
    // turned into a short or negative one.
    bool in_file = m_read_to >= 0 && offset <= static_cast<uint64_t>(m_read_to) &&
                   max_size <= static_cast<uint64_t>(m_read_to) - offset;
    CHECK(in_file, "byte range outside the file: offset ", offset, ", size ", max_size, ", available ",
          m_read_to);
    m_read_to = static_cast<int64_t>(offset + max_size);
    m_file_offset = static_cast<int64_t>(offset);
}

toolkit::Buffer::Ptr HttpFileBody::readData(size_t size) {
    int64_t remain = remainSize();
    if (remain <= 0) {
        return nullptr;
    }
    size = static_cast<size_t>(std::min<uint64_t>(size, static_cast<uint64_t>(remain)));
    if (!size) {
        return nullptr;
    }
    if (m_file_ranges) {
        size = static_cast<size_t>(
            std::min<uint64_t>(std::max(size, kFileRangePiece), static_cast<uint64_t>(remain)));
        auto ret = std::make_shared<toolkit::BufferFile>(m_fp, ::fileno(m_fp.get()), m_file_offset, size);
        m_file_offset += static_cast<int64_t>(size);
        return ret;
    }
    if (m_map_addr) {
        auto ret = std::make_shared<BufferMmap>(m_map_addr, static_cast<size_t>(m_file_offset), size);
        m_file_offset += static_cast<int64_t>(size);
        return ret;
    }
    return readFile(size);
}

bool HttpFileBody::useFileRanges() {
    if (m_read_to < 0) {
        return false;
    }
    if (!m_fp) {
        // Mapped: the file is opened again and must still hold the range.
        struct stat st = {};
        FILE *fp = openRegularFile(m_path, st);
        if (!fp) {
            return false;
        }
        std::shared_ptr<FILE> file(fp, &::fclose);
        if (st.st_size < m_read_to) {
            return false;
        }
        m_fp = std::move(file);
    }
    m_file_ranges = true;
    return true;
}

toolkit::Buffer::Ptr HttpFileBody::readFile(size_t size) {
    auto buffer = m_pool.obtain2();
    buffer->setCapacity(size + 1);
    ssize_t got;
    do {
        // Positioned reads: the offset is ours alone, whatever else uses the file.
        got = ::pread(::fileno(m_fp.get()), buffer->data(), size, static_cast<off_t>(m_file_offset));
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
        m_file_offset = m_read_to;
        WarnL << "read file err:"
              << (got < 0 ? toolkit::get_uv_errmsg(false) : "end of file before the range ends");
        return nullptr;
    }
    buffer->setSize(static_cast<size_t>(got));
    m_file_offset += got;
    return buffer;
}

// ---- multipart form ---------------------------------------------------------

namespace {

// Names inside quotes cannot carry a quote or a line end without breaking the
// part head; they are percent-encoded as browsers do.
std::string quotedName(const std::string &name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        switch (c) {
        case '"':
            out += "%22";
            break;
        case '\r':
            out += "%0D";
            break;
        case '\n':
            out += "%0A";
            break;
        default:
            out += c;
            break;
        }
    }
    return out;
}

} // namespace

HttpMultiFormBody::HttpMultiFormBody(const HttpArgs &args, const std::string &file_path,
                                     const std::string &boundary) {
    m_file_body = std::make_shared<HttpFileBody>(file_path, true);
    if (m_file_body->remainSize() < 0) {
        throw std::invalid_argument("open file failed：" + file_path + " " + toolkit::get_uv_errmsg(false));
    }
    auto pos = file_path.rfind('/');
    std::string file_name = pos == std::string::npos ? file_path : file_path.substr(pos + 1);
    m_prefix = multiFormBodyPrefix(args, boundary, file_name);
    m_suffix = multiFormBodySuffix(boundary);
    m_total_size = m_prefix.size() + m_suffix.size() + static_cast<uint64_t>(m_file_body->remainSize());
}

int64_t HttpMultiFormBody::remainSize() {
    return static_cast<int64_t>(m_total_size - m_offset);
}

toolkit::Buffer::Ptr HttpMultiFormBody::readData(size_t size) {
    if (!m_prefix.empty()) {
        m_offset += m_prefix.size();
        auto ret = std::make_shared<toolkit::BufferOffset<std::string>>(std::move(m_prefix));
        m_prefix.clear();
        return ret;
    }
    if (m_file_body->remainSize() > 0) {
        auto ret = m_file_body->readData(size);
        if (!ret) {
            // The file ended early: the body is over, without its closing part.
            m_offset = m_total_size;
            m_suffix.clear();
            return nullptr;
        }
        m_offset += ret->size();
        return ret;
    }
    if (!m_suffix.empty()) {
        m_offset = m_total_size;
        auto ret = std::make_shared<toolkit::BufferOffset<std::string>>(std::move(m_suffix));
        m_suffix.clear();
        return ret;
    }
    return nullptr;
}

std::string HttpMultiFormBody::multiFormContentType(const std::string &boundary) {
    return "multipart/form-data; boundary=" + boundary;
}

std::string HttpMultiFormBody::multiFormBodyPrefix(const HttpArgs &args, const std::string &boundary,
                                                   const std::string &file_name) {
    std::string out;
    for (auto &pr : args) {
        out += "--" + boundary + "\r\n";
        out += "Content-Disposition: form-data; name=\"" + quotedName(pr.first) + "\"\r\n\r\n";
        out += pr.second + "\r\n";
    }
    out += "--" + boundary + "\r\n";
    out += "Content-Disposition: form-data; name=\"file\"; filename=\"" + quotedName(file_name) + "\"\r\n";
    out += "Content-Type: application/octet-stream\r\n\r\n";
    return out;
}

std::string HttpMultiFormBody::multiFormBodySuffix(const std::string &boundary) {
    return "\r\n--" + boundary + "--";
}

} // namespace p2sp
