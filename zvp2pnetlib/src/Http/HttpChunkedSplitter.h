// Decodes a body sent with "Transfer-Encoding: chunked": each chunk-size line
// is a head and the chunk its content. Every chunk reaches the callback; the
// end of the body (the zero-size chunk and its trailer section) is reported
// once with length 0. Malformed framing throws toolkit::AssertFailedException.
#pragma once

#include <functional>

#include "Http/HttpRequestSplitter.h"

namespace p2sp {

class HttpChunkedSplitter : public HttpRequestSplitter {
public:
    using onChunkData = std::function<void(const char *data, size_t len)>;

    explicit HttpChunkedSplitter(onChunkData cb) : m_onChunkData(std::move(cb)) {}
    ~HttpChunkedSplitter() override = default;

protected:
    int64_t onRecvHeader(const char *data, size_t len) override;
    void onRecvContent(const char *data, size_t len) override;
    const char *onSearchPacketTail(const char *data, size_t len) override;
    virtual void onRecvChunk(const char *data, size_t len);

private:
    onChunkData m_onChunkData;
    // Between the zero-size chunk and the empty line that ends the trailers.
    bool m_in_trailer = false;
};

} // namespace p2sp
