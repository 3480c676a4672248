// The one error value of all network code: a kind, the system error number
// behind it and a text for the log.
#pragma once

#include <cstdint>
#include <exception>
#include <ostream>
#include <string>

namespace toolkit {

enum ErrCode : int32_t {
    Err_success = 0,  // no error
    Err_eof = 1,      // the peer closed the connection
    Err_timeout = 2,  // connect timer expired or the system timed out
    Err_refused = 3,  // connection refused
    Err_reset = 4,    // connection reset by peer
    Err_dns = 5,      // host could not be resolved or the socket not made
    Err_shutdown = 6, // the owner ended the connection itself
    Err_other = 0xFF, // any other error
};

// A plain value, copied into callbacks and posted tasks. A false value
// (Err_success) means success whatever its text.
class SockException : public std::exception {
public:
    SockException(ErrCode code = Err_success, const std::string &msg = std::string(), int custom_code = 0)
        : m_code(code), m_custom_code(custom_code), m_msg(msg) {}
    SockException(const SockException &) = default;
    SockException &operator=(const SockException &) = default;
    ~SockException() override = default;

    const char *what() const noexcept override { return m_msg.c_str(); }

    ErrCode getErrCode() const { return m_code; }
    // The negative system error number behind the error, else 0.
    int getCustomCode() const { return m_custom_code; }

    // True for an error.
    explicit operator bool() const { return m_code != Err_success; }

private:
    ErrCode m_code;
    int m_custom_code;
    std::string m_msg;
};

// Prints "<code>(<text>)".
std::ostream &operator<<(std::ostream &os, const SockException &err);

// Maps a negative system error number; "would block" is no error.
SockException toSockException(int error);

// The pending error of a socket (SO_ERROR), mapped. When none is pending and
// try_errno is set, the calling thread's last socket error is taken instead
// (error events, listener errors); a finished connect passes false so that
// "no pending error" stays success.
SockException getSockErr(int fd, bool try_errno = true);

} // namespace toolkit
