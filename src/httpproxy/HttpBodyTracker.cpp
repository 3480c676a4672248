/*
 * Counts how many bytes of a stream belong to the current message body. start() sets the mode and
 * resets the state, and consume() is then called with each piece until done() or failed(). For
 * chunked bodies two parts share m_left: the splitter reads a size line and sets it, and consume()
 * then skips that many bytes before feeding the next line.
 */
#include "httpproxy/HttpBodyTracker.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "Http/HttpChunkedSplitter.h"

namespace ZVN {

// The chunk-size lines and trailers go through the splitter one line at a
// time; a chunk's data is left to the tracker, which skips it in place.
class HttpBodyTracker::Chunks : public p2sp::HttpChunkedSplitter {
public:
    explicit Chunks(HttpBodyTracker &owner) : HttpChunkedSplitter(nullptr), m_owner(owner) {
        // One framing line, not a body, is all it ever holds.
        setMaxCacheSize(64 * 1024);
    }

protected:
    // Returning 0 tells the splitter that no content follows, so it expects another line next,
    // while m_left makes consume() skip the data and its CRLF.
    int64_t onRecvHeader(const char *data, size_t len) override {
        int64_t size = HttpChunkedSplitter::onRecvHeader(data, len);
        if (size > 0) {
            m_owner.m_left = static_cast<uint64_t>(size);
            return 0;
        }
        return size;
    }
    void onRecvChunk(const char *, size_t len) override {
        if (len == 0) {
            m_owner.m_done = true;
        }
    }

private:
    HttpBodyTracker &m_owner;
};

// Defined here because destroying the unique_ptr needs the complete Chunks type.
HttpBodyTracker::HttpBodyTracker() = default;
HttpBodyTracker::~HttpBodyTracker() = default;

void HttpBodyTracker::start(Mode mode, uint64_t length) {
    m_mode = mode;
    m_failed = false;
    m_left = mode == LENGTH ? length : 0;
    m_done = mode == NONE || (mode == LENGTH && length == 0);
    if (mode == CHUNKED) {
        // A fresh splitter per body keeps a partial line of an earlier body out of this one.
        m_chunks = std::make_unique<Chunks>(*this);
    } else {
        m_chunks.reset();
    }
}

size_t HttpBodyTracker::consume(const char *data, size_t len) {
    if (m_done || m_failed) {
        return 0;
    }
    switch (m_mode) {
    case NONE:
        return 0;
    case UNTIL_CLOSE:
        return len;
    case LENGTH: {
        auto n = static_cast<size_t>(std::min<uint64_t>(m_left, len));
        m_left -= n;
        m_done = m_left == 0;
        return n;
    }
    case CHUNKED:
        break;
    }
    size_t used = 0;
    while (used < len && !m_done && !m_failed) {
        if (m_left > 0) {
            auto n = static_cast<size_t>(std::min<uint64_t>(m_left, len - used));
            // The last two bytes of a chunk are its CRLF.
            for (size_t i = 0; i < n; ++i) {
                uint64_t rest = m_left - i;
                if ((rest == 2 && data[used + i] != '\r') || (rest == 1 && data[used + i] != '\n')) {
                    m_failed = true;
                    return used + i;
                }
                // Jumps to just before the CRLF instead of visiting each data byte. For "hello"
                // m_left is 7: at i = 0 the jump adds 4, the loop's step makes 5, and there rest
                // is 2 and the "\r" is checked.
                if (rest > 2) {
                    i += static_cast<size_t>(std::min<uint64_t>(rest - 3, n - i - 1));
                }
            }
            m_left -= n;
            used += n;
            continue;
        }
        auto nl = static_cast<const char *>(memchr(data + used, '\n', len - used));
        // Without a newline the remaining bytes are passed on, and the splitter keeps the partial
        // line until the next call.
        size_t n = nl ? static_cast<size_t>(nl - (data + used)) + 1 : len - used;
        try {
            m_chunks->input(data + used, n);
        } catch (const std::exception &) {
            m_failed = true;
            return used;
        }
        used += n;
    }
    return used;
}

} // namespace ZVN
