// Cuts a byte stream that arrives in arbitrary pieces into message heads and
// the content that follows each head. A subclass says where a head ends and
// how much content follows it; bytes that cannot be consumed yet are kept
// between calls. One splitter belongs to one connection and its poller thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Network/Buffer.h"

namespace p2sp {

class HttpRequestSplitter {
public:
    HttpRequestSplitter() = default;
    virtual ~HttpRequestSplitter() = default;

    // Feeds len bytes. The caller's bytes are only read, never written, and
    // are copied only when they hold an unfinished message. Throws
    // std::out_of_range when the bytes left over by the previous call exceed
    // the cache limit (the splitter is reset first) or when a subclass's head
    // end lies outside the data; exceptions of the callbacks pass through.
    virtual void input(const char *data, size_t len);

    // 0 restores the default limit of 4 MiB.
    void setMaxCacheSize(size_t max_cache_size);
    // Bytes left unconsumed by the last input (with unbounded content: the
    // size of the last piece handed to onRecvContent).
    size_t remainDataSize() const { return m_remain_data_size; }
    const char *remainData() const { return m_remain_data.data(); }
    // Back to looking for a head, with nothing cached; the limit stays.
    void reset();

protected:
    // One complete head, terminator included. Returns the content length that
    // follows: 0 none, above 0 exactly that many bytes (delivered in one
    // onRecvContent call), below 0 every further byte until reset. May call
    // reset(), which drops the rest of the current input.
    virtual int64_t onRecvHeader(const char *data, size_t len) = 0;
    virtual void onRecvContent(const char * /*data*/, size_t /*len*/) {}
    // Returns the position just after the end of the head that starts at
    // data, or null when the len bytes at data hold no complete head. The
    // default is the end of an HTTP head: its first empty line, CR LF or a
    // bare LF (findHeadEnd). Searches only the len bytes given.
    virtual const char *onSearchPacketTail(const char *data, size_t len);

    void setContentLen(int64_t content_len) { m_content_len = content_len; }

    // How many bytes at the data of the current onSearchPacketTail call were
    // already searched without finding a head end (an unfinished head that
    // grew since); an override may resume there, less its marker length - 1.
    size_t searchedSize() const { return m_search_hint; }

    // Finds marker in the len bytes at data, resuming after searchedSize().
    const char *searchTail(const char *data, size_t len, const char *marker, size_t marker_len) const;

private:
    // Splits the len bytes at ptr (the caller's or the cache's); false when a
    // callback reset the splitter.
    bool split(const char *ptr, size_t len);
    void keep(const char *data, size_t len);

    int64_t m_content_len = 0;
    size_t m_max_cache_size = kDefaultMaxCacheSize;
    size_t m_remain_data_size = 0;
    toolkit::BufferLikeString m_remain_data;
    // Bytes of the cached unfinished head that were searched already.
    size_t m_searched = 0;
    size_t m_search_hint = 0;
    // Counts resets, so input notices one made by a callback.
    uint64_t m_reset_count = 0;

    static constexpr size_t kDefaultMaxCacheSize = 4 * 1024 * 1024;
    static constexpr size_t kHeadStep = 4096;
};

} // namespace p2sp
