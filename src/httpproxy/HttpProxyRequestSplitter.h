// Cuts a TCP byte stream into HTTP message heads and the bodies after them.
//
// Two entry points: input caches a body until it is complete (bounded by the
// cache limit); inputData hands body bytes on as they arrive. Both only read
// the bytes given: nothing is written past their end. A splitter belongs to
// one connection and runs on its poller thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Network/Buffer.h"

namespace ZVN {

class HttpProxyRequestSplitter {
public:
    HttpProxyRequestSplitter();
    virtual ~HttpProxyRequestSplitter() = default;

    // False when the bytes left by the previous call exceeded the cache limit
    // (everything cached is dropped) or when onSearchPacketTail gave a
    // position outside the bytes; true otherwise.
    virtual bool input(const char *data, size_t len);
    // Body bytes go up as they come; a body of unknown length ends with the
    // bytes of the call that carried its head.
    virtual void inputData(const char *data, size_t len);

    // Back to expecting a head, nothing cached.
    void reset();
    // 0 restores 4 MiB.
    void setMaxCacheSize(size_t size);
    // Bytes kept from earlier calls (an unfinished head or body).
    size_t cachedSize() const { return _cache.size(); }

protected:
    // A complete head including its closing "\r\n\r\n"; returns the body
    // length that follows (0 none, below 0 unknown).
    virtual int64_t onRecvHeader(const char *head, size_t len) = 0;
    virtual void onRecvContent(const char *data, size_t len) = 0;
    virtual void onComplete(int) {}
    // Just after the first "\r\n\r\n" among the len bytes, or null.
    virtual const char *onSearchPacketTail(const char *data, size_t len);

    void setContentLen(int64_t len) { _body_len = len; }

private:
    void keep(const char *data, size_t len);

    int64_t _body_len = 0;
    uint64_t _cache_limit;
    uint64_t _cached_size = 0;
    toolkit::BufferLikeString _cache;
};

} // namespace ZVN
