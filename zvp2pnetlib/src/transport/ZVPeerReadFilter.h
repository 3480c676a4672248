// The read filter of a punched socket that carries one QUIC link: the P2P
// layer's hole-punch datagrams are dropped (with a warning), datagrams of any
// other sender than the punched peer silently, the rest goes to the link.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "Network/Socket.h"
#include "Network/SocketHelper.h"

namespace ZVN {

// True for the P2P layer's STUN and hole-punch datagrams.
bool isHolePunchPacket(const char *data, size_t size);

// Turns reading on and gives the socket's datagrams and errors to the link's
// onRecv and onError. peerKey is the peer's address in toolkit::makeSockIdHex
// form. The socket holds the link only weakly.
void setPeerReadFilter(const std::shared_ptr<toolkit::Socket> &socket,
                       const std::shared_ptr<toolkit::SocketHelper> &link, std::string peerKey);

} // namespace ZVN
