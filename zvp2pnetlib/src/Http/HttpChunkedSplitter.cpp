#include "Http/HttpChunkedSplitter.h"

#include <cstring>

#include "Http/Assert.h"

namespace p2sp {

namespace {

// Reads "*WS HEXDIG+ *WS [; extension] CRLF". The size must fit a signed
// 32-bit value, and nothing but white space or an extension may follow the
// digits: "0x10" or "10zz" would be read differently by other decoders.
// Returns the size, or -1 for a malformed line.
int64_t readChunkSize(const char *line, size_t len) {
    const char *end = line + len - 2; // the line ends in CR LF
    const char *p = line;
    while (p < end && (*p == ' ' || *p == '\t')) {
        ++p;
    }
    int64_t size = 0;
    const char *digits = p;
    for (; p < end; ++p) {
        int v;
        if (*p >= '0' && *p <= '9') {
            v = *p - '0';
        } else if (*p >= 'a' && *p <= 'f') {
            v = *p - 'a' + 10;
        } else if (*p >= 'A' && *p <= 'F') {
            v = *p - 'A' + 10;
        } else {
            break;
        }
        size = size * 16 + v;
        if (size > INT32_MAX) {
            return -1;
        }
    }
    if (p == digits) {
        return -1;
    }
    while (p < end && (*p == ' ' || *p == '\t')) {
        ++p;
    }
    if (p < end && *p != ';') {
        return -1;
    }
    // A bare CR or LF inside the line would end it for other decoders.
    for (; p < end; ++p) {
        if (*p == '\r' || *p == '\n' || *p == '\0') {
            return -1;
        }
    }
    return size;
}

// A trailer field: a name without white space, a colon, a value without bare
// CR, LF or NUL.
bool isTrailerField(const char *line, size_t len) {
    const char *end = line + len - 2;
    auto colon = static_cast<const char *>(memchr(line, ':', static_cast<size_t>(end - line)));
    if (!colon || colon == line) {
        return false;
    }
    for (const char *p = line; p < colon; ++p) {
        if (*p == ' ' || *p == '\t') {
            return false;
        }
    }
    for (const char *p = line; p < end; ++p) {
        if (*p == '\r' || *p == '\n' || *p == '\0') {
            return false;
        }
    }
    return true;
}

} // namespace

const char *HttpChunkedSplitter::onSearchPacketTail(const char *data, size_t len) {
    return searchTail(data, len, "\r\n", 2);
}

int64_t HttpChunkedSplitter::onRecvHeader(const char *data, size_t len) {
    if (m_in_trailer) {
        if (len == 2) {
            // The empty line: the body is complete.
            m_in_trailer = false;
            onRecvChunk(data, 0);
            return 0;
        }
        // Trailer fields are read and dropped: nothing in the stack uses them.
        CHECK(isTrailerField(data, len), "malformed chunked trailer field");
        return 0;
    }
    int64_t size = readChunkSize(data, len);
    CHECK(size >= 0, "malformed chunk size line");
    if (size == 0) {
        m_in_trailer = true;
        return 0;
    }
    return size + 2;
}

void HttpChunkedSplitter::onRecvContent(const char *data, size_t len) {
    CHECK(data[len - 2] == '\r' && data[len - 1] == '\n', "chunk data not followed by CRLF");
    onRecvChunk(data, len - 2);
}

void HttpChunkedSplitter::onRecvChunk(const char *data, size_t len) {
    if (m_onChunkData) {
        m_onChunkData(data, len);
    }
}

} // namespace p2sp
