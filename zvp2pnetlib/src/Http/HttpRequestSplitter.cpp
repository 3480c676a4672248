#include "Http/HttpRequestSplitter.h"

#include "Http/Parser.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace p2sp {

void HttpRequestSplitter::setMaxCacheSize(size_t max_cache_size) {
    m_max_cache_size = max_cache_size ? max_cache_size : kDefaultMaxCacheSize;
}

void HttpRequestSplitter::reset() {
    m_content_len = 0;
    m_remain_data_size = 0;
    m_remain_data.clear();
    m_searched = 0;
    ++m_reset_count;
}

void HttpRequestSplitter::keep(const char *data, size_t len) {
    // Inside the cache this narrows the window without copying.
    m_remain_data.assign(data, len);
}

const char *HttpRequestSplitter::searchTail(const char *data, size_t len, const char *marker,
                                            size_t marker_len) const {
    size_t from = m_search_hint >= marker_len ? m_search_hint - (marker_len - 1) : 0;
    if (from >= len) {
        from = 0;
    }
    auto found = static_cast<const char *>(memmem(data + from, len - from, marker, marker_len));
    return found ? found + marker_len : nullptr;
}

const char *HttpRequestSplitter::onSearchPacketTail(const char *data, size_t len) {
    // The parser ends a head at the same place.
    return findHeadEnd(data, len, m_search_hint);
}

void HttpRequestSplitter::input(const char *data, size_t len) {
    if (m_remain_data_size > m_max_cache_size) {
        auto size = m_remain_data_size;
        reset();
        throw std::out_of_range("remain data size is too huge, now cleared:" + std::to_string(size));
    }
    if (len == 0) {
        if (m_remain_data.empty()) {
            m_remain_data_size = 0;
        } else {
            split(m_remain_data.data(), m_remain_data.size());
        }
        return;
    }
    // Finish the message pending in the cache, handing it only as many new
    // bytes as it needs (or, for an unfinished head, a doubling step), so the
    // rest of a large piece is split in place rather than copied.
    while (!m_remain_data.empty() && len > 0) {
        size_t cached = m_remain_data.size();
        size_t step = len;
        if (m_content_len > 0 && static_cast<uint64_t>(m_content_len) > cached) {
            step = std::min<uint64_t>(len, static_cast<uint64_t>(m_content_len) - cached);
        } else if (m_content_len == 0) {
            step = std::min(len, std::max(kHeadStep, cached));
        }
        m_remain_data.append(data, step);
        data += step;
        len -= step;
        if (!split(m_remain_data.data(), m_remain_data.size())) {
            return;
        }
    }
    if (len > 0) {
        split(data, len);
    }
}

bool HttpRequestSplitter::split(const char *ptr, size_t len) {
    // What earlier calls searched of the unfinished head at ptr.
    size_t searched = m_searched;
    m_searched = 0;
    const auto resets = m_reset_count;
    m_remain_data_size = len;

    for (;;) {
        bool tail_missing = false;
        while (m_content_len == 0 && m_remain_data_size > 0) {
            m_search_hint = searched;
            const char *tail = onSearchPacketTail(ptr, m_remain_data_size);
            m_search_hint = 0;
            if (!tail) {
                tail_missing = true;
                break;
            }
            if (tail == ptr) {
                break;
            }
            if (tail < ptr || tail > ptr + m_remain_data_size) {
                throw std::out_of_range("上层分包逻辑异常");
            }
            const char *head = ptr;
            auto head_len = static_cast<size_t>(tail - ptr);
            ptr = tail;
            searched = 0;
            m_remain_data_size -= head_len;
            m_content_len = onRecvHeader(head, head_len);
            if (resets != m_reset_count) {
                // The callback reset us: the rest of this input is dropped.
                return false;
            }
        }

        if (m_remain_data_size == 0) {
            m_remain_data.clear();
            return true;
        }
        if (m_content_len == 0) {
            // No complete head yet: keep it, and remember it was searched.
            keep(ptr, m_remain_data_size);
            m_searched = tail_missing ? m_remain_data_size : 0;
            return true;
        }
        if (m_content_len > 0) {
            auto content_len = static_cast<uint64_t>(m_content_len);
            if (m_remain_data_size < content_len) {
                keep(ptr, m_remain_data_size);
                return true;
            }
            const char *content = ptr;
            ptr += content_len;
            m_remain_data_size -= content_len;
            onRecvContent(content, content_len);
            if (resets != m_reset_count) {
                return false;
            }
            m_content_len = 0;
            searched = 0;
            continue;
        }
        // Unbounded content: everything left goes up, nothing is cached.
        onRecvContent(ptr, m_remain_data_size);
        if (resets != m_reset_count) {
            return false;
        }
        m_remain_data.clear();
        return true;
    }
}

} // namespace p2sp
