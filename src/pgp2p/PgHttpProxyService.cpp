/*
 * Runs one tunnel to a peer through the tunnel library and decides when its local port is offered
 * as a link. A start sets the key, enters the service in PgTunnelSession and adds the connection;
 * connection, authentication and statistics events then drive the state. A connected tunnel is
 * only being checked: it is offered once a heartbeat through the local port succeeds, and
 * withdrawn on a heartbeat's network error or a disconnect. Starts, stops and disconnects raise
 * m_generation, so replies to older heartbeats are dropped. m_texts_mutex guards the addresses,
 * callback and API client and is not held across library calls or callbacks.
 */
#include "pgp2p/PgHttpProxyService.h"

#include <cstring>
#include <sstream>

#include "Network/ZVSocketUtil.h"
#include "Util/SpdLogStream.h"
#include "Util/util.h"
#include "crypto/AESCoder.h"
#include "crypto/Base64Coder.h"
#include "interface/Config.h"
#include "pgp2p/PgTunnelLibrary.h"
#include "statistics/QosStatistics.h"
#include "statistics/StatisticsManager.h"
#include "util/Utils.h"

namespace ZVN {

namespace {

// Statistics reports of more bytes than this count as data moving.
constexpr uint32_t kDataBytes = 16;
// While the link is up, data seen within this time replaces the periodic heartbeat.
constexpr int64_t kSkipCheckMs = 4000;
// Once no data has moved for longer than this, the last buffer figures no longer count as full
// load.
constexpr int64_t kFullLoadMs = 3000;
constexpr uint32_t kFullLoadPercent = 90;

// The key sealed under the "peerKey" setting, opened; empty on failure with
// the error logged under prefix. The key itself is never logged.
std::string openAuthKey(const std::string &authKey, const char *prefix) {
    // The key is Base64 text around an AES-ECB block, so it is decoded before it is decrypted.
    // Both failures end in an empty string, which the callers take as "no key".
    const std::vector<uint8_t> sealed = Base64Coder::decode(authKey);
    if (sealed.empty()) {
        ErrorL << prefix << " Base64Coder empty";
        return std::string();
    }
    std::string plain =
        AESCoder::EcbDecrypt(std::string(sealed.begin(), sealed.end()), p2sp::Config::Instance().peerKey());
    if (plain.empty()) {
        ErrorL << prefix << " EcbDecrypt empty";
    }
    return plain;
}

// The port of "host:port"; 0 when there is none or it is out of range.
uint32_t portOf(const std::string &address) {
    const auto parts = split_by_delimiter(address, ':');
    if (parts.size() != 2 || parts[1].empty() || parts[1].size() > 5 ||
        parts[1].find_first_not_of("0123456789") != std::string::npos) {
        return 0;
    }
    const unsigned long port = std::stoul(parts[1]);
    return port <= 65535 ? static_cast<uint32_t>(port) : 0;
}

} // namespace

// Used for the logs; a value outside the enum gives an empty string.
std::string pg_link_state_to_string(PG_LINK_STATE state) {
    switch (state) {
    case PG_LINK_DISABLED:
        return "PG_LINK_DISABLED";
    case PG_LINK_UP:
        return "PG_LINK_UP";
    case PG_LINK_DOWN:
        return "PG_LINK_DOWN";
    case PG_LINK_CHECKING:
        return "PG_LINK_CHECKING";
    }
    return std::string();
}

// ---- one service ----

PgHttpProxyService::Texts PgHttpProxyService::texts() const {
    // Returns a copy, so callers can use the addresses and the API client in long calls without
    // holding the mutex.
    std::lock_guard<std::mutex> lock(m_texts_mutex);
    return m_texts;
}

std::string PgHttpProxyService::getPeerId() {
    std::lock_guard<std::mutex> lock(m_texts_mutex);
    return m_texts.peerId;
}

std::string PgHttpProxyService::getLocalAddress() const {
    std::lock_guard<std::mutex> lock(m_texts_mutex);
    return m_texts.localAddr;
}

// The peer id marks a tunnel as present. congestionToStop keeps it, so a tunnel paused for
// congestion still counts here; stopPgP2P clears it and the event handlers then return at once.
bool PgHttpProxyService::hasTunnel() const {
    std::lock_guard<std::mutex> lock(m_texts_mutex);
    return !m_texts.peerId.empty();
}

// Start times, data times and heartbeat ids all come from here, because they are subtracted from
// or compared with each other.
int64_t PgHttpProxyService::now() const {
    if (auto c = PgTunnelSession::tunnelClock()) {
        return c->nowMs();
    }
    return static_cast<int64_t>(toolkit::getCurrentMillisecond());
}

// Returns 4294967295 when the address has no usable port, so callers must test for that value and
// not for 0.
uint32_t PgHttpProxyService::getListenPort() {
    const auto parts = split_by_delimiter(getLocalAddress(), ':');
    if (parts.size() != 2) {
        return 4294967295u;
    }
    // Ten digits always fit in 64 bits, so std::stoull can't throw; the comparison then rejects
    // values such as 9999999999 that don't fit in 32.
    if (parts[1].empty() || parts[1].size() > 10 ||
        parts[1].find_first_not_of("0123456789") != std::string::npos ||
        std::stoull(parts[1]) > 4294967295ull) {
        ErrorL << "getListenPort error";
        return 4294967295u;
    }
    return static_cast<uint32_t>(std::stoull(parts[1]));
}

// Adds the connection and moves to a higher local port when the library says the address is in
// use. localAddr is both input and output: on success it holds the port really taken. Any other
// error is returned at once, since another port would not cure it.
int PgHttpProxyService::connectAdd(const std::string &peerId, const std::string &remoteAddr,
                                   std::string &localAddr) {
    const auto &lib = PgTunnelLibrary::Instance().functions();
    int result = PG_TUNNEL_ERR_PARAM;
    for (int tries = 0; tries < kMaxPortTries; ++tries) {
        const uint32_t port = portOf(localAddr);
        if (port == 0) {
            ErrorL << "PgHttpProxyService pgTunnelConnectAdd: no local port";
            return PG_TUNNEL_ERR_PARAM;
        }
        std::memset(m_connect_buf, 0, sizeof(m_connect_buf));
        result =
            lib.connectAdd("", peerId.c_str(), 0, 1, remoteAddr.c_str(), localAddr.c_str(), m_connect_buf);
        // Port 65535 ends the search: there is no higher port, and port + 1 would wrap to 0 in 16
        // bits.
        if (result != PG_TUNNEL_ERR_ADDR_IN_USE || port >= 65535) {
            return result;
        }
        // The search starts just above the refused port: with 9000 refused it looks from 9001 up,
        // so no port is tried twice.
        const uint16_t next =
            ZVSocketUtil::getAvailablePort(static_cast<uint16_t>(port + 1), 65535, "127.0.0.1");
        if (next == 0) {
            return result;
        }
        WarnL << "PgHttpProxyService local port " << port << " refused, trying " << next;
        localAddr = "127.0.0.1:" + std::to_string(next);
        // Stored before the next try, so getListenPort and the heartbeats follow the new port even
        // if the library's events arrive during the add. The lock ends with this pass of the loop
        // and is not held during that add.
        std::lock_guard<std::mutex> lock(m_texts_mutex);
        m_texts.localAddr = localAddr;
    }
    return result;
}

bool PgHttpProxyService::startPgP2P(std::string &peerId, std::string &authKey, std::string &remoteAddr,
                                    std::string &localAddr, const std::string &linkHost,
                                    ApiHttpRequest::Ptr api, StateCallback stateCallback) {
    InfoL << "PgHttpProxyService startPgP2P start";
    // Undoes a start that had got as far as the session. The texts are cleared only if they still
    // belong to this peer, and clearing them also lets go of the callback and the API client.
    auto fail = [&]() {
        PgTunnelSession::forget(peerId);
        {
            std::lock_guard<std::mutex> lock(m_texts_mutex);
            if (m_texts.peerId == peerId) {
                m_texts = Texts();
            }
        }
        m_running = false;
        ErrorL << "PgHttpProxyService startPgP2P error";
        return false;
    };
    if (!PgTunnelSession::isInitialised()) {
        return fail();
    }
    // The key is opened and set before any member changes, so a bad key returns false and leaves
    // the service's state as it was.
    const std::string key = openAuthKey(authKey, "PgHttpProxyService");
    if (key.empty()) {
        return false;
    }
    const auto &lib = PgTunnelLibrary::Instance().functions();
    const int authResult = lib.peerAuthSet(peerId.c_str(), key.c_str());
    if (authResult != 0) {
        PrintE("pgTunnelPeerAuthSet Error %d", authResult);
        return false;
    }
    // Every member is set before the service can be found: the library's
    // first events may arrive before the add returns.
    m_hole_time_set = false;
    m_hole_time = 0;
    m_last_data_ts = 0;
    m_heartbeat_error_count = 0;
    m_success_heartbeat_ts = 0;
    m_offered = false;
    // Heartbeats still in flight from an earlier connection carry the old number and are ignored
    // by checkStateResult.
    ++m_generation;
    // Taken before the add, so the hole time covers the whole wait until onConnected.
    m_start_ts = now();
    {
        std::lock_guard<std::mutex> lock(m_texts_mutex);
        m_texts.peerId = peerId;
        m_texts.remoteAddr = remoteAddr;
        m_texts.localAddr = localAddr;
        m_texts.linkHost = linkHost;
        m_texts.callback = std::move(stateCallback);
        m_texts.api = std::move(api);
    }
    if (!m_pg_statistics) {
        m_pg_statistics = p2sp::StatisticsManager::getInstance().createPGStatistics(peerId);
    }
    PgTunnelSession::enter(peerId, shared_from_this());
    p2sp::QosP2PLaunchInfo launch(peerId, 1);
    p2sp::StatisticsManager::getInstance().sendP2PLaunchInfo(launch);

    m_running = true;
    // Passes the caller's own localAddr, so the caller also sees a changed port.
    if (connectAdd(peerId, remoteAddr, localAddr) != 0) {
        return fail();
    }
    InfoL << "PgHttpProxyService startPgP2P success";
    auto c = PgTunnelSession::tunnelClock();
    // One timer serves the object for its whole life: it goes on after a stop, when
    // cycleCheckState finds no peer and returns, and a later start must not add a second one.
    // Without a clock the flag stays clear, so the next start can still set the timer up.
    if (c && !m_check_task.exchange(true)) {
        // A weak reference, so that the timer doesn't keep the service alive; once the service is
        // gone the task returns 0 and ends.
        std::weak_ptr<PgHttpProxyService> weak = shared_from_this();
        c->delay(kCheckPeriodMs, [weak]() -> uint64_t {
            auto self = weak.lock();
            if (!self) {
                return 0;
            }
            self->cycleCheckState();
            return kCheckPeriodMs;
        });
    }
    return true;
}

// Ends the tunnel for good, unlike congestionToStop. It can be called again: a second call finds
// no peer id and skips the library.
void PgHttpProxyService::stopPgP2P() {
    InfoL << "PgHttpProxyService stopPgP2P start";
    Texts t;
    {
        std::lock_guard<std::mutex> lock(m_texts_mutex);
        // The delete below needs the peer and addresses after the members are cleared, so it works
        // from this copy.
        t = m_texts;
        // The callback goes with the peer: nothing reaches the owner after
        // the stop.
        m_texts.peerId.clear();
        m_texts.callback = nullptr;
    }
    ++m_generation;
    m_offered = false;
    if (!t.peerId.empty()) {
        PgTunnelSession::forget(t.peerId, this);
        if (PgTunnelLibrary::Instance().loaded()) {
            PgTunnelLibrary::Instance().functions().connectDelete("", t.peerId.c_str(), 0, 1,
                                                                  t.remoteAddr.c_str(), t.localAddr.c_str());
        }
        m_success_heartbeat_ts = 0;
        m_heartbeat_error_count = 0;
        m_hole_time_set = false;
        m_hole_time = 0;
        m_last_data_ts = 0;
        InfoL << "PgHttpProxyService stopPgP2P success";
    }
    m_running = false;
}

// Deletes the connection but keeps the peer, addresses and callback, so that congestionToStart can
// add the same tunnel again after delayMs. The owner is not told from here; without a clock no
// restart is scheduled.
void PgHttpProxyService::congestionToStop(unsigned int delayMs) {
    const Texts t = texts();
    if (t.peerId.empty()) {
        return;
    }
    InfoL << "congestionToChangeState stopPgP2P start";
    PgTunnelLibrary::Instance().functions().connectDelete("", t.peerId.c_str(), 0, 1, t.remoteAddr.c_str(),
                                                          t.localAddr.c_str());
    ++m_generation;
    m_success_heartbeat_ts = 0;
    m_heartbeat_error_count = 0;
    m_hole_time_set = false;
    m_hole_time = 0;
    m_last_data_ts = 0;
    // congestionToStart adds the connection only while this is false, and statusChange asks for no
    // reconnect during the pause.
    m_running = false;
    WarnL << "PgHttpProxyService pgTunnelConnectDelete success";
    if (auto c = PgTunnelSession::tunnelClock()) {
        std::weak_ptr<PgHttpProxyService> weak = shared_from_this();
        c->delay(delayMs, [weak]() -> uint64_t {
            if (auto self = weak.lock()) {
                self->congestionToStart();
            }
            return 0;
        });
    }
}

void PgHttpProxyService::congestionToStart() {
    Texts t = texts();
    // Either may have changed during the delay: a stop clears the peer id, and a new start sets
    // m_running. In both cases adding the connection again would be wrong.
    if (t.peerId.empty() || m_running) {
        PrintE("PgHttpProxyService congestionToChangeState error m_peer_id=%s m_running=%d", t.peerId.c_str(),
               m_running ? 1 : 0);
        return;
    }
    InfoL << "tryStart startPgP2P";
    ++m_generation;
    m_start_ts = now();
    // A copy is enough here, because connectAdd writes a changed port into m_texts itself.
    std::string localAddr = t.localAddr;
    const int result = connectAdd(t.peerId, t.remoteAddr, localAddr);
    if (result != 0) {
        PrintE("PgHttpProxyService pgTunnelConnectAdd error ret=%d", result);
        return;
    }
    m_success_heartbeat_ts = 0;
    m_heartbeat_error_count = 0;
    m_hole_time_set = false;
    m_hole_time = 0;
    m_last_data_ts = 0;
    m_running = true;
    InfoL << "PgHttpProxyService pgTunnelConnectAdd success";
}

// ---- link state ----

void PgHttpProxyService::tellState(PG_LINK_STATE state) {
    StateCallback callback;
    {
        std::lock_guard<std::mutex> lock(m_texts_mutex);
        callback = m_texts.callback;
    }
    // Holds what the owner was last told, which can differ from m_link_state: after a renewed
    // authentication the state is CHECKING while the link is still offered. Set before the
    // callback runs.
    m_offered = state == PG_LINK_UP;
    if (callback) {
        callback(state, shared_from_this());
    }
}

void PgHttpProxyService::onConnected() {
    if (!hasTunnel()) {
        return;
    }
    // A connection alone doesn't make the link usable; only a successful heartbeat moves it to UP.
    m_link_state = PG_LINK_CHECKING;
    // A connection that came up without an add or reconnect of ours has no
    // start time: it records no hole time.
    const int64_t start = m_start_ts.exchange(0);
    // The exchange above uses up the start time, so each start gives at most one hole time:
    // started at 10000 and up at 10350 gives 350 ms, and a second event without a new start gives
    // none.
    if (start != 0) {
        m_hole_time = now() - start;
        m_pole_time = m_hole_time.load();
        m_hole_time_set = true;
    }
    if (m_pg_statistics) {
        m_pg_statistics->setStatus(true);
    }
    InfoL << "PgHttpProxyService onConnected PG_LINK_CHECKING ";
}

void PgHttpProxyService::onDisconnected() {
    if (!hasTunnel()) {
        return;
    }
    m_link_state = PG_LINK_DOWN;
    // Raised before the owner is told, so a late heartbeat success can't offer the link again
    // after this withdrawal.
    ++m_generation;
    tellState(PG_LINK_DOWN);
    if (m_pg_statistics) {
        m_pg_statistics->setStatus(false);
    }
    // The start time of a reconnect in progress stays for its CONNECT_UP.
    m_hole_time_set = false;
    m_hole_time = 0;
    InfoL << "PgHttpProxyService PG_LINK_DOWN";
}

void PgHttpProxyService::onAuthResult(int code, const std::string &param) {
    if (!hasTunnel()) {
        return;
    }
    // The outcome is read from the text; the code is only logged. Success sends a heartbeat at
    // once, so the link needn't wait for the next periodic check.
    if (param == "success") {
        InfoL << "PgHttpProxyService onAuthResult sendHeartbeat";
        m_link_state = PG_LINK_CHECKING;
        sendHeartbeat(5);
        return;
    }
    PrintE("PgHttpProxyService onAuthResult error code=%d param=%s", code, param.c_str());
    const Texts t = texts();
    if (!t.api) {
        return;
    }
    // The key may have changed, so a fresh one is fetched and handed to the library. The reply
    // captures only the peer id and so doesn't need the service to be alive; on any failure the
    // library keeps the key it has.
    t.api->getLinkInfo(t.linkHost, true, [peerId = t.peerId](const ApiResult &result, LinkInfo &info) {
        if (result.getCode() != API_SUCCESS || info.authKey.empty()) {
            return;
        }
        const std::string key = openAuthKey(info.authKey, "PgHttpProxyService updateAuthKey");
        if (key.empty() || !PgTunnelLibrary::Instance().loaded()) {
            return;
        }
        const int ret = PgTunnelLibrary::Instance().functions().peerAuthSet(peerId.c_str(), key.c_str());
        if (ret != 0) {
            PrintE("pgTunnelPeerAuthSet updateAuthKey Error %d", ret);
        }
    });
}

void PgHttpProxyService::setTransState(uint32_t localPend, uint32_t remotePend, uint32_t sendSpeed,
                                       uint32_t recvSpeed, uint32_t recvBytes, uint32_t sendBytes) {
    m_local_pend = localPend;
    m_remote_pend = remotePend;
    m_send_speed = sendSpeed;
    m_recv_speed = recvSpeed;
    // Moving data shows that the tunnel works, so it postpones the next heartbeat and clears the
    // failures. Reports of up to 16 bytes in both directions don't count.
    if (recvBytes > kDataBytes || sendBytes > kDataBytes) {
        m_last_data_ts = now();
        m_heartbeat_error_count = 0;
    }
    if (m_pg_statistics) {
        m_pg_statistics->addCount(sendBytes, recvBytes, localPend, remotePend);
    }
}

void PgHttpProxyService::cycleCheckState() {
    if (!hasTunnel()) {
        return;
    }
    trySendHoleQos();
    const PG_LINK_STATE state = m_link_state;
    // Before the first data m_last_data_ts is 0, so the difference is large and the heartbeat is
    // not skipped.
    const int64_t diff = now() - m_last_data_ts;
    // Data 1500 ms ago spares an UP link its heartbeat. A CHECKING link gets one regardless, since
    // only a heartbeat can bring it UP; a DOWN link gets none and waits for the library's events.
    if (diff < kSkipCheckMs && state == PG_LINK_UP) {
        DebugL << "跳过校验 当前state=" << pg_link_state_to_string(state) << " this=" << this
               << " m_local_addr=" << getLocalAddress() << " timeDif = " << diff;
        return;
    }
    if (state == PG_LINK_UP || state == PG_LINK_CHECKING) {
        sendHeartbeat(5);
    }
}

void PgHttpProxyService::sendHeartbeat(float timeoutSeconds) {
    // The send time serves as the id, so checkStateResult can tell which of two heartbeats is
    // older.
    const uint64_t heartbeatId = static_cast<uint64_t>(now());
    const uint64_t generation = m_generation;
    InfoL << "PgHttpProxyService sendHeartbeat heartId=" << heartbeatId << " timeout=" << timeoutSeconds;
    const Texts t = texts();
    const auto parts = split_by_delimiter(t.localAddr, ':');
    if (parts.size() != 2 || !t.api) {
        return;
    }
    std::weak_ptr<PgHttpProxyService> weak = shared_from_this();
    // The request goes to the tunnel's own local port, so an answer shows that the path through
    // the tunnel works. The generation is captured at sending and compared again on the reply.
    t.api->checkHeartbeat(
        "127.0.0.1:" + parts[1], false,
        [weak, heartbeatId, generation](const ApiResult &result) {
            if (auto self = weak.lock()) {
                self->checkStateResult(result, heartbeatId, generation);
            }
        },
        timeoutSeconds);
}

void PgHttpProxyService::checkStateResult(const ApiResult &result, uint64_t heartbeatId,
                                          uint64_t generation) {
    const int code = result.getCode();
    if (generation != m_generation || !hasTunnel()) {
        // Sent on a connection that has gone down or been deleted since.
        DebugL << "心跳校验 heartId=" << heartbeatId << " 请求返回=" << code << " generation " << generation
               << " is gone";
        return;
    }
    // API_SUCCESS offers the link and a network error withdraws it; any other result changes
    // nothing. The owner is told only when the state changes, not on each success.
    if (code == API_SUCCESS) {
        m_success_heartbeat_ts = heartbeatId;
        if (m_link_state != PG_LINK_UP) {
            m_link_state = PG_LINK_UP;
            tellState(PG_LINK_UP);
        }
    } else if (code == API_NETWORK_ERROR && (m_link_state == PG_LINK_UP || m_offered)) {
        // Replies can arrive out of order: a heartbeat sent at 1000 may time out at 6000 although
        // one sent at 4000 has already succeeded. As 1000 < 4000, the old failure is ignored.
        if (heartbeatId < m_success_heartbeat_ts) {
            // The threshold is 1, so the first failure that counts withdraws the link. The state
            // becomes CHECKING and not DOWN, so the periodic heartbeats go on and can offer it
            // again.
            WarnL << "旧心跳探测返回超时";
        } else if (++m_heartbeat_error_count >= 1) {
            // Withdrawn whatever the state while it is offered: a link left
            // in CHECKING after an authentication would otherwise stay
            // offered through any number of failed heartbeats.
            m_heartbeat_error_count = 0;
            m_link_state = PG_LINK_CHECKING;
            tellState(PG_LINK_DOWN);
        }
    }
    DebugL << "心跳校验 heartId=" << heartbeatId << " 请求返回=" << code
           << " 当前状态=" << pg_link_state_to_string(m_link_state) << " this=" << this
           << " m_local_addr=" << getLocalAddress() << " m_success_heartbeat_ts=" << m_success_heartbeat_ts
           << " m_heartbeat_error_count=" << m_heartbeat_error_count;
}

void PgHttpProxyService::statusChange() {
    if (!m_running) {
        return;
    }
    InfoL << "PgHttpProxyService tryReconnect";
    // Set before the reconnect, because the connected event may arrive before the call returns.
    m_start_ts = now();
    PgTunnelLibrary::Instance().functions().reconnect(0, "");
    // Under full load a heartbeat could time out on a working tunnel and withdraw it. With a local
    // figure of 95 and data 1 s ago none is sent; with the same figure and 4 s of silence one is,
    // as the figure is out of date.
    const bool quiet = now() - m_last_data_ts > kFullLoadMs;
    if (quiet || (m_local_pend <= kFullLoadPercent && m_remote_pend <= kFullLoadPercent)) {
        const PG_LINK_STATE state = m_link_state;
        if (state == PG_LINK_UP || state == PG_LINK_CHECKING) {
            sendHeartbeat(3);
        }
    } else {
        WarnL << "满负荷运行时不进行心跳探测";
    }
}

// Reports how long the connection took to come up. Until the NAT type and IP version are known it
// returns with the time kept, so a later periodic check can send it.
void PgHttpProxyService::trySendHoleQos() {
    // A time of 0 ms (up within the add's millisecond) is a time too.
    if (!m_hole_time_set || g_local_nat_type == 0 || g_local_ipver == 0 || !m_hole_report_pending) {
        return;
    }
    const std::string peerId = getPeerId();
    PG_TUNNEL_PEER_INFO_S record;
    std::memset(&record, 0, sizeof(record));
    const int result = PgTunnelLibrary::Instance().functions().peerInfoGet(peerId.c_str(),
                                                                           reinterpret_cast<char *>(&record));
    if (result != 0) {
        ErrorL << "pgTunnelPeerInfoGet error";
    } else {
        p2sp::QosP2PHoleInfo report;
        report.m_ptype = 1;
        // The length is bounded by the array, since an id that fills it has no terminating zero.
        report.m_pid = std::string(record.szPeerID, strnlen(record.szPeerID, sizeof(record.szPeerID)));
        report.m_nat = g_local_nat_type;
        report.m_rnat = 0;
        report.m_link_type = record.uCnntType;
        report.m_ip_version = g_local_ipver;
        report.m_hole_time = static_cast<uint32_t>(m_hole_time.load());
        report.m_flag = 1;
        p2sp::StatisticsManager::getInstance().sendP2PHoleInfo(report);
        // Cleared only after a report was sent. If the peer query fails, this time is dropped
        // below but the flag stays, so the time of a later connection can still be reported.
        m_hole_report_pending = false;
    }
    m_hole_time_set = false;
    m_hole_time = 0;
}

} // namespace ZVN
