/*
 * Moves text into a shared buffer for the virtual send.
 */
#include "Network/SockInfo.h"

namespace toolkit {

ssize_t SockSender::send(std::string buf) {
    return send(std::make_shared<BufferOffset<std::string>>(std::move(buf)));
}

} // namespace toolkit
