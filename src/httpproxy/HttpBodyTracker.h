// Finds where a message body ends in a byte stream, without changing or
// holding its bytes: by a length, by chunked framing (watched with the HTTP
// stack's chunked splitter, chunk data skipped in place), or at the close of
// the connection. One per direction of a connection; its poller's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace ZVN {

class HttpBodyTracker {
public:
    enum Mode { NONE, LENGTH, CHUNKED, UNTIL_CLOSE };

    HttpBodyTracker();
    ~HttpBodyTracker();

    // A new body; length is read for LENGTH only.
    void start(Mode mode, uint64_t length = 0);
    // How many of the len bytes belong to the body; the rest follow it.
    // A malformed chunked framing sets failed() and consumes nothing more.
    size_t consume(const char *data, size_t len);

    Mode mode() const { return m_mode; }
    // The body has ended (at once for NONE; never for UNTIL_CLOSE).
    bool done() const { return m_done; }
    bool failed() const { return m_failed; }

private:
    class Chunks;
    friend class Chunks;

    Mode m_mode = NONE;
    uint64_t m_left = 0; // LENGTH: bytes left; CHUNKED: chunk data and CRLF left
    bool m_done = true;
    bool m_failed = false;
    std::unique_ptr<Chunks> m_chunks;
};

} // namespace ZVN
