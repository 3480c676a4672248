// The address getters and the sending interface shared by sockets and their
// owners.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <sys/socket.h>
#include <sys/types.h>

#include "Network/Buffer.h"
#include "Network/SockException.h"

namespace toolkit {

class SockInfo {
public:
    SockInfo() = default;
    virtual ~SockInfo() = default;

    virtual std::string get_local_ip() = 0;
    virtual uint16_t get_local_port() = 0;
    virtual std::string get_peer_ip() = 0;
    virtual uint16_t get_peer_port() = 0;
    virtual const struct sockaddr *get_peer_addr() = 0;
    virtual std::string getIdentifier() const { return ""; }
};

class SockSender {
public:
    SockSender() = default;
    virtual ~SockSender() = default;

    virtual ssize_t send(Buffer::Ptr buf) = 0;
    virtual void shutdown(const SockException &ex) = 0;

    // Wraps the text in a buffer (no copy of its bytes beyond the move).
    ssize_t send(std::string buf);
};

} // namespace toolkit
