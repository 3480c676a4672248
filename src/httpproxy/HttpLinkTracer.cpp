/*
 * Keeps the relay link's two byte totals under one mutex: forwarding clients add to them, and each
 * getter returns what has gathered since its previous call and sets it back to zero, so two
 * readers would split the figure between them.
 */
#include "httpproxy/HttpLinkTracer.h"

#include "Util/SpdLogStream.h"

namespace ZVN {

int ZVLinkInterfaceImpl::addStatistics(HTTPTYPE type, uint64_t bytes) {
    uint64_t recv;
    uint64_t sent;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (type == HTTP_POST) {
            m_send_total += bytes;
        } else {
            m_recv_total += bytes;
        }
        recv = m_recv_total;
        sent = m_send_total;
    }
    WarnL << "total: r[" << recv << "] s[" << sent << "]";
    return 0;
}

uint64_t ZVLinkInterfaceImpl::getSendTotal() {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto total = m_send_total;
    m_send_total = 0;
    return total;
}

uint64_t ZVLinkInterfaceImpl::getRecvTotal() {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto total = m_recv_total;
    m_recv_total = 0;
    return total;
}

} // namespace ZVN
