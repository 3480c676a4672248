/*
 * Runs a small state machine over a byte stream, steered by the expected body length: zero means a
 * head comes next, a positive number is a body of that size, a negative one a body without a known
 * end. The head callback's return value sets this state. Bytes that cannot be used yet wait in the
 * cache, and the next call appends to them and parses from there.
 */
#include "httpproxy/HttpProxyRequestSplitter.h"

#include <cstring>

namespace ZVN {

namespace {
constexpr uint64_t kDefaultCacheLimit = 4 * 1024 * 1024;
constexpr char kHeadEnd[] = "\r\n\r\n";
} // namespace

HttpProxyRequestSplitter::HttpProxyRequestSplitter() : _cache_limit(kDefaultCacheLimit) {}

void HttpProxyRequestSplitter::reset() {
    _body_len = 0;
    _cached_size = 0;
    _cache.clear();
}

void HttpProxyRequestSplitter::setMaxCacheSize(size_t size) {
    _cache_limit = size ? size : kDefaultCacheLimit;
}

// A terminator split between two calls is still found, because the unfinished head stays cached
// and is searched again together with the new bytes.
const char *HttpProxyRequestSplitter::onSearchPacketTail(const char *data, size_t len) {
    auto found = static_cast<const char *>(memmem(data, len, kHeadEnd, 4));
    return found ? found + 4 : nullptr;
}

void HttpProxyRequestSplitter::keep(const char *data, size_t len) {
    // Bytes inside the cache only move its read window.
    _cache.assign(data, len);
}

bool HttpProxyRequestSplitter::input(const char *data, size_t len) {
    // Tests what the previous call recorded, before the new bytes are added. One call can
    // therefore take the cache over the limit, and it is the next one that fails.
    if (_cached_size > _cache_limit) {
        reset();
        return false;
    }
    const char *ptr = data;
    size_t size = len;
    if (!_cache.empty()) {
        _cache.append(data, len);
        ptr = _cache.data();
        size = _cache.size();
    }
    for (;;) {
        _cached_size = size;
        // Heads without a body that arrive together are all handled here, one after the other.
        while (_body_len == 0 && size > 0) {
            const char *tail = onSearchPacketTail(ptr, size);
            if (!tail || tail == ptr) {
                break;
            }
            if (tail < ptr || tail > ptr + size) {
                return false;
            }
            auto head_len = static_cast<size_t>(tail - ptr);
            const char *head = ptr;
            ptr = tail;
            size -= head_len;
            _cached_size = size;
            _body_len = onRecvHeader(head, head_len);
        }
        if (size == 0) {
            _cache.clear();
            return true;
        }
        if (_body_len == 0) {
            keep(ptr, size);
            return true;
        }
        if (_body_len > 0) {
            auto need = static_cast<uint64_t>(_body_len);
            // The length stays set while the body is incomplete: with 5 expected and 3 present,
            // the 3 are kept, and 2 more in the next call deliver all 5 at once.
            if (size < need) {
                keep(ptr, size);
                return true;
            }
            const char *body = ptr;
            ptr += need;
            size -= need;
            // Cleared before the callback, so a length that onRecvContent sets through
            // setContentLen is not overwritten.
            _body_len = 0;
            onRecvContent(body, need);
            if (size == 0) {
                _cache.clear();
                return true;
            }
            // Go on from the cache's bytes, moved or not.
            keep(ptr, size);
            ptr = _cache.data();
            size = _cache.size();
            continue;
        }
        // Unknown length: the state stays negative, so later calls also hand up their bytes whole
        // until the length is set anew or reset is called.
        onRecvContent(ptr, size);
        _cache.clear();
        _cached_size = 0;
        return true;
    }
}

void HttpProxyRequestSplitter::inputData(const char *data, size_t len) {
    const char *ptr = data;
    size_t size = len;
    if (!_cache.empty()) {
        _cache.append(data, len);
        ptr = _cache.data();
        size = _cache.size();
    }
    while (size > 0) {
        if (_body_len == 0) {
            auto found = static_cast<const char *>(memmem(ptr, size, kHeadEnd, 4));
            if (!found) {
                keep(ptr, size);
                return;
            }
            auto head_len = static_cast<size_t>(found + 4 - ptr);
            const char *head = ptr;
            ptr += head_len;
            size -= head_len;
            _body_len = onRecvHeader(head, head_len);
            continue;
        }
        if (_body_len > 0) {
            // The length counts down across calls. With 10 expected and 4 received, 6 remain; if 8
            // bytes come next, 6 finish the body and 2 are taken as the start of a head.
            auto n = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(_body_len), size));
            _body_len -= static_cast<int64_t>(n);
            const char *body = ptr;
            ptr += n;
            size -= n;
            onRecvContent(body, n);
            continue;
        }
        _body_len = 0;
        onRecvContent(ptr, size);
        break;
    }
    // A body of unknown length ends with the bytes of this call, also when
    // none came after its head.
    if (_body_len < 0) {
        _body_len = 0;
    }
    _cache.clear();
}

} // namespace ZVN
