/*
 * Turns statistics records into the text the host receives. Each record's constructor fixes its
 * event name, and getInfoString() lists its members through writeJson, which formats one JSON
 * object and turns an exception into an empty string. The two records built on QosCounters go
 * through writeCounters, which pairs each count with the key at the same index. The speed record
 * instead sums samples under its own mutex and derives rates when read. Reading clears nothing;
 * reset() is a separate call.
 */
#include "statistics/QosStatistics.h"

#include <algorithm>
#include <functional>

#include <json/json.h>

namespace p2sp {

namespace {

// The compact form of the host's protocol: FastWriter's exact output.
std::string writeJson(const std::function<void(Json::Value &)> &fill) {
    try {
        Json::Value root(Json::objectValue);
        fill(root);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        Json::FastWriter writer;
#pragma GCC diagnostic pop
        return writer.write(root);
    } catch (...) {
        // Also catches what fill throws, so a half-filled object is dropped whole and no partial
        // record gets out.
        return {};
    }
}

// The cast selects the unsigned constructor of Json::Value, so values from 2147483648 up stay
// positive in the text.
Json::Value u32(uint32_t v) {
    return Json::Value(static_cast<Json::UInt>(v));
}

// "zv_agent_id" and one "zv_agent_" + key member per counter.
template <size_t N>
std::string writeCounters(const std::string &session, const char *const (&keys)[N],
                          const std::array<uint32_t, N> &counts) {
    return writeJson([&](Json::Value &root) {
        root["zv_agent_id"] = session;
        // N is deduced from both arrays, so keys and counts of different lengths do not compile.
        // Key "pr" with count 3 gives the member "zv_agent_pr" with value 3.
        for (size_t i = 0; i < N; ++i) {
            root[std::string("zv_agent_") + keys[i]] = u32(counts[i]);
        }
    });
}

} // namespace

QosHttpError::QosHttpError() {
    m_event_name = "zv_agent_r_e_st";
}

std::string QosHttpError::getInfoString() {
    return writeJson([&](Json::Value &root) {
        // setSessionId() has no effect on this text: it fills m_session_id, which is not read
        // here.
        root["zv_agent_id"] = m_id;
        root["zv_agent_type"] = u32(m_type);
        root["zv_agent_node"] = m_node;
        root["zv_agent_etype"] = u32(m_etype);
        root["zv_agent_msg"] = m_msg;
        root["zv_agent_url"] = m_url;
        root["zv_agent_param"] = m_param;
        root["zv_agent_size"] = u32(m_size);
    });
}

QosLinkStatusStatistics::QosLinkStatusStatistics(std::string pid) : m_pid(std::move(pid)) {
    m_event_name = QOS_EVENT_LINK_CHANGE;
}

std::string QosLinkStatusStatistics::getInfoString() {
    return writeJson([&](Json::Value &root) {
        root["zv_agent_id"] = m_session_id;
        root["zv_agent_pid"] = m_pid;
        root["zv_agent_send_bw"] = u32(m_send_bw);
        root["zv_agent_recv_bw"] = u32(m_recv_bw);
        root["zv_agent_l_send_rate"] = u32(m_l_send_rate);
        root["zv_agent_p_send_rate"] = u32(m_p_send_rate);
        root["zv_agent_ptype"] = Json::Value(static_cast<int>(m_ptype));
        root["zv_agent_status"] = Json::Value(static_cast<int>(m_status));
    });
}

QosP2PLaunchInfo::QosP2PLaunchInfo(const std::string &pid, int ptype) : m_pid(pid), m_ptype(ptype) {
    m_event_name = "zv_agent_p_launch";
}

std::string QosP2PLaunchInfo::getInfoString() {
    return writeJson([&](Json::Value &root) {
        root["zv_agent_pid"] = m_pid;
        root["zv_agent_ptype"] = u32(static_cast<uint32_t>(m_ptype));
    });
}

QosP2PHoleInfo::QosP2PHoleInfo() {
    m_event_name = QOS_EVENT_P2P_HOLE;
}

std::string QosP2PHoleInfo::getInfoString() {
    return writeJson([&](Json::Value &root) {
        root["zv_agent_id"] = m_session_id;
        root["zv_agent_nat"] = u32(m_nat);
        root["zv_agent_rnat"] = u32(m_rnat);
        root["zv_agent_hole_time"] = u32(m_hole_time);
        root["zv_agent_ptype"] = u32(m_ptype);
        if (m_ptype == 1) {
            root["zv_agent_pid"] = m_pid;
            root["zv_agent_link_type"] = u32(m_link_type);
            root["zv_agent_ip_version"] = u32(m_ip_version);
            root["zv_agent_flag"] = u32(m_flag);
        } else {
            // Written signed, so the default -1 stays -1, where u32 would give 4294967295.
            root["zv_agent_event"] = Json::Value(m_event);
            root["zv_agent_errcode"] = Json::Value(m_errcode);
        }
    });
}

QosProxyStatistics::QosProxyStatistics() {
    m_event_name = "zv_agent_r_st";
}

std::string QosProxyStatistics::getInfoString() {
    // The order must follow enum DATATYPE, as position alone ties a key to its counter: UR is 2
    // and so becomes "zv_agent_ur". A new kind needs its key here too; a missing one would leave a
    // null pointer for writeCounters to append.
    static const char *const kKeys[DATATYPE_COUNT] = {"pr", "pe", "ur", "ue", "vr", "ve", "dr",
                                                      "de", "rt", "et", "uw", "pw", "dw"};
    // One snapshot serves both the test and the text; a second could differ, as producers keep
    // counting.
    auto counts = m_counters.snapshot();
    if (std::all_of(counts.begin(), counts.end(), [](uint32_t c) { return c == 0; })) {
        return {};
    }
    return writeCounters(m_session_id, kKeys, counts);
}

QosTransStatistics::QosTransStatistics() {
    m_event_name = "zv_agent_xq_st";
}

std::string QosTransStatistics::getInfoString() {
    // Same index rule, against this class's own DATATYPE: CWD is 9 and picks "cwd".
    static const char *const kKeys[DATATYPE_COUNT] = {"srtt", "mrtt", "bytes",  "scnt", "lcnt", "slcnt",
                                                      "rcnt", "fec",  "fecCnt", "cwd",  "bw",   "ubw"};
    // There is no test for all zeros, so an idle connection still yields a line.
    return writeCounters(m_session_id, kKeys, m_counters.snapshot());
}

QosPGSpeedStatistics::QosPGSpeedStatistics(std::string peerId, unsigned int periodMs)
    : m_period(periodMs), m_peer_id(std::move(peerId)) {
    m_event_name = "zv_agent_pg_st";
}

void QosPGSpeedStatistics::addCount(unsigned int sentBytes, unsigned int receivedBytes,
                                    unsigned int localBufferUse, unsigned int peerBufferUse) {
    // One lock covers the whole call, so getInfoString() never sees half of it.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sent += sentBytes;
    m_received += receivedBytes;
    m_local_buffer += localBufferUse;
    m_peer_buffer += peerBufferUse;
    ++m_samples;
}

void QosPGSpeedStatistics::reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sent = m_received = m_local_buffer = m_peer_buffer = 0;
    m_samples = 0;
}

std::string QosPGSpeedStatistics::getInfoString() {
    // The flag is atomic and needs no lock. While it is false the sums are kept, not cleared.
    if (!m_status) {
        return {};
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // Both rates below divide by the period.
    if (m_period == 0) {
        return {};
    }
    // Bytes times 1000 over milliseconds gives bytes per second: 50000 bytes in a period of 2000
    // ms are written as 25000, any fraction dropped. This holds only if the record is read and
    // reset once per period.
    return writeJson([&](Json::Value &root) {
        root["zv_agent_pid"] = m_peer_id;
        root["zv_agent_id"] = m_session_id;
        // 64-bit products: 32 bits would wrap above about 4.29 MB per period.
        root["zv_agent_send"] = Json::Value(static_cast<Json::UInt64>(uint64_t(m_sent) * 1000 / m_period));
        root["zv_agent_recv"] =
            Json::Value(static_cast<Json::UInt64>(uint64_t(m_received) * 1000 / m_period));
        if (m_samples != 0) {
            root["zv_agent_l_send_rate"] = u32(m_local_buffer / m_samples);
            root["zv_agent_p_send_rate"] = u32(m_peer_buffer / m_samples);
        }
    });
}

QosTransLaunchInfo::QosTransLaunchInfo() {
    m_event_name = "zv_agent_xq_launch";
}

std::string QosTransLaunchInfo::getInfoString() {
    return writeJson([&](Json::Value &root) {
        // As with the link and hole records, sendNow() in the manager sets this id just before the
        // text is written.
        root["zv_agent_id"] = m_session_id;
        root["zv_agent_time"] = u32(m_time);
        root["zv_agent_ctype"] = u32(m_ctype);
        root["zv_agent_h_time"] = u32(m_h_time);
        root["zv_agent_c_time"] = u32(m_c_time);
        root["zv_agent_cwd"] = u32(m_cwd);
        root["zv_agent_ip"] = m_ip;
        root["zv_agent_port"] = u32(m_port);
        root["zv_agent_rip"] = m_rip;
        root["zv_agent_rport"] = u32(m_rport);
        root["zv_agent_flag"] = u32(m_flag);
        root["zv_agent_msg"] = m_msg;
    });
}

} // namespace p2sp
