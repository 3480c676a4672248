// The library's state and its C functions.
//
// One lock guards everything below. Events are made into a time-ordered
// queue under that lock and delivered by the single event thread with the
// lock released, so a handler may call back in. A queued job runs under the
// lock at its time and decides then what it delivers: a connection deleted,
// dropped or reconnected since the job was queued (its epoch moved on) gets
// nothing from it. Stopping moves the run id on, which ends the event thread
// after the event in hand, and joins it.
#include "pgDllTunnel.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>

#include "ItemText.h"
#include "TcpForwarder.h"

namespace pgtunnel {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char *kVersion = "pgTunnel stand-in 1.0.0";
constexpr unsigned kDefaultStatInterval = 3;

// One call of the event handler. null makes the handler receive a null pointer instead of an empty
// text.
struct Event {
    unsigned code = 0;
    std::string param;
    bool null = false;
};

// Runs under the library's lock when due; returns what to deliver.
using Job = std::function<std::vector<Event>()>;

std::string quote(const std::string &text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof(buf), "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

// Cuts the text to fit and ends it with a zero byte: "abcdef" into 4 bytes gives "abc". A null or
// zero-sized target is skipped, so optional output buffers can be passed straight in.
void copyText(const std::string &text, char *out, size_t size) {
    if (!out || size == 0) {
        return;
    }
    const size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

// Building a std::string from a null pointer is undefined, so null becomes an empty text here.
std::string text(const char *value) {
    return value ? std::string(value) : std::string();
}

// Figures that replace the measured ones while on is set. pgTestFixStatistic fills this by
// position, so the member order must match its initializer.
struct FixedStatistic {
    bool on = false;
    unsigned lclpend = 0, rmtpend = 0, sendspeed = 0, recvspeed = 0, recvbytes = 0, sendbytes = 0;
};

// What the control functions have set for one peer. It is kept apart from PeerState because it
// survives a stop and may be set before the peer has any connection; reset() clears it.
struct PeerControl {
    // Unset means that any non-empty key is accepted.
    std::optional<std::string> expectedKey;
    // Replaces the remote address of later connections, either host and port or the host alone;
    // empty means no change.
    std::string route;
    bool stalled = false;
    FixedStatistic fixed;
};

// What the caller of the library has told about a peer and the last authentication verdict.
// Cleared when the library stops.
struct PeerState {
    std::optional<std::string> key;
    bool authFailed = false;
};

// One local listener and its target. The record and its flow stay while the forwarder comes and
// goes, so byte counts run on across a drop and a reconnect.
struct Connection {
    // Unique over the process, unlike the local address, which a later connection may take over.
    // Queued jobs identify their connection by it.
    uint64_t id = 0;
    std::string peer;
    std::string local;
    std::string remote; // where the bytes really go
    sockaddr_in localAddr{};
    sockaddr_in remoteAddr{};
    std::shared_ptr<Flow> flow;
    std::shared_ptr<TcpForwarder> forwarder; // null while dropped
    // Moved on by each drop and reconnect, so that jobs queued before it can tell they are out of
    // date.
    uint64_t epoch = 0;
    // True once CONNECT_UP was produced; only such connections count in statistics and in
    // authentication retries.
    bool up = false;
    // Flow counters at the last sample. The flow itself is not reset, so a statistic is the
    // difference from these.
    uint64_t lastSent = 0;
    uint64_t lastReceived = 0;
    Clock::time_point lastSample;
};

struct Forced {
    int result = 0;
    int count = 0; // -1: every call
};

// The single owner of all library state. Methods ending in _l expect the lock to be held, and the
// public ones take it themselves. The mutex is not recursive, so a queued job, which runs under
// the lock, must not call a public method.
class Library {
public:
    static Library &instance() {
        // Never destroyed: its threads may outlive static destruction.
        static Library *library = new Library();
        return *library;
    }

    std::mutex mutex;

    // Counts the call and gives the forced result, if any. Lock held.
    std::optional<int> enter_l(const char *function) {
        // Counted before any check, so refused calls and calls with a forced result count as well.
        ++m_calls[function];
        auto it = m_forced.find(function);
        if (it == m_forced.end()) {
            return std::nullopt;
        }
        // Copied first because the entry may be erased next. With a count of 2, the first call
        // leaves 1, the second brings it to 0 and removes the entry, and the third runs normally.
        // A count of -1 is not lowered and stays in force.
        const int result = it->second.result;
        if (it->second.count > 0 && --it->second.count == 0) {
            m_forced.erase(it);
        }
        return result;
    }

    void setEventProc(TfnTunnelEventProc proc) {
        std::lock_guard<std::mutex> lock(mutex);
        enter_l("pgTunnelEventProcSet");
        // Taken up from the next event on, since the event thread reads the pointer anew before
        // each call. Null drops events instead of keeping them for a later handler.
        m_proc = proc;
    }

    // Refusals leave the interval and the configured mark of an earlier successful call untouched,
    // because both are written only at the end.
    int setCfg(const char *cfg) {
        std::lock_guard<std::mutex> lock(mutex);
        // Recorded before any check, so a refused text can be read back too.
        m_last_cfg = text(cfg);
        if (auto forced = enter_l("pgTunnelSetCfgParam")) {
            return *forced;
        }
        if (m_started) {
            return PG_TUNNEL_ERR_STARTED;
        }
        if (!cfg) {
            return PG_TUNNEL_ERR_PARAM;
        }
        auto items = ItemText::parse(cfg);
        if (!items) {
            return PG_TUNNEL_ERR_PARAM;
        }
        // Used when the configuration has no StatInterval. A value that is present but malformed
        // is refused instead of being replaced by this default.
        unsigned interval = kDefaultStatInterval;
        if (auto value = ItemText::find(*items, "ModeClient/Node/StatInterval")) {
            // Digits only and at most four of them, so the largest interval is 9999 seconds and
            // stoul can neither throw nor overflow.
            if (value->empty() || value->size() > 4 ||
                value->find_first_not_of("0123456789") != std::string::npos) {
                return PG_TUNNEL_ERR_PARAM;
            }
            interval = static_cast<unsigned>(std::stoul(*value));
            if (interval == 0) {
                return PG_TUNNEL_ERR_PARAM;
            }
        }
        m_stat_interval = interval;
        m_configured = true;
        return PG_TUNNEL_OK;
    }

    int sysInfo(char *out, unsigned size) {
        std::lock_guard<std::mutex> lock(mutex);
        if (auto forced = enter_l("pgTunnelSysInfo")) {
            return *forced;
        }
        if (!out) {
            return PG_TUNNEL_ERR_PARAM;
        }
        const std::string info = std::string("(DevID){}(OSType){Linux}(Version){") + kVersion + "}";
        // The terminating zero needs one more byte. A buffer that is too small is left untouched,
        // not filled with a cut text.
        if (size < info.size() + 1) {
            return PG_TUNNEL_ERR_BUFFER;
        }
        copyText(info, out, size);
        return PG_TUNNEL_OK;
    }

    // Needs an earlier setCfg. Beyond the checks it starts the event thread and queues the first
    // events; the lock is held throughout, so the handler sees nothing until this method has
    // finished its work.
    int start(const char *sysInfo) {
        std::lock_guard<std::mutex> lock(mutex);
        m_last_sys_info = text(sysInfo);
        if (auto forced = enter_l("pgTunnelStart")) {
            return *forced;
        }
        if (m_started) {
            return PG_TUNNEL_ERR_STARTED;
        }
        if (!m_configured) {
            return PG_TUNNEL_ERR_NOT_CONFIGURED;
        }
        // A text that does not parse and one without a DevID end in the same parameter error.
        auto items = ItemText::parse(m_last_sys_info);
        auto devId = items ? ItemText::find(*items, "DevID") : std::nullopt;
        if (!devId || devId->empty()) {
            return PG_TUNNEL_ERR_PARAM;
        }
        m_started = true;
        // Gives the thread and the statistic chain their own number, by which they recognise a
        // later stop.
        const uint64_t run = ++m_run;
        if (m_event_thread.joinable()) {
            // A thread of an earlier run that stopped from inside a handler.
            m_event_thread.detach();
        }
        m_event_thread = std::thread([this, run] { eventLoop(run); });
        // Queued as one job, so the login event comes directly before the server's peer
        // information.
        post_l({{PG_TUNNEL_EVENT_LOGIN, "{\"errcode\":0}"},
                {PG_TUNNEL_EVENT_PEER_INFO, peerInfoParam_l(PG_TUNNEL_SERVER_PEER_ID)}});
        // Starts the periodic chain; each tick queues the next one.
        postAt_l(Clock::now() + std::chrono::seconds(m_stat_interval), statisticTick(run));
        return PG_TUNNEL_OK;
    }

    // Changes the state under the lock, but closes forwarders and joins the event thread after
    // releasing it. That thread needs the lock to leave its loop, so joining it with the lock held
    // would deadlock.
    void stop() {
        std::thread eventThread;
        std::vector<std::shared_ptr<TcpForwarder>> forwarders;
        {
            std::lock_guard<std::mutex> lock(mutex);
            enter_l("pgTunnelStop");
            if (!m_started) {
                return;
            }
            m_started = false;
            ++m_run;
            // Events not yet taken from the queue are discarded; a stop delivers no farewell
            // events.
            m_queue.clear();
            for (auto &[local, connection] : m_connections) {
                if (connection->forwarder) {
                    // A shared copy keeps the forwarder alive past the clearing of the map, so
                    // that its slow close can happen outside the lock.
                    forwarders.push_back(connection->forwarder);
                }
            }
            m_connections.clear();
            // Keys are forgotten too, so they have to be set again after the next start. The
            // controls, forced results and call counts stay.
            m_peers.clear();
            m_configured = false; // a new start needs a new configuration
            if (m_event_thread.joinable()) {
                // A thread cannot join itself. Once detached it may still be inside the handler
                // when this method returns, and it leaves on the changed run id.
                if (m_event_thread.get_id() == std::this_thread::get_id()) {
                    // Inside a handler: the thread ends when the handler returns.
                    m_event_thread.detach();
                } else {
                    eventThread = std::move(m_event_thread);
                }
            }
            m_wake.notify_all();
        }
        // Waits for the carrying threads, which takes a moment; other callers can use the library
        // meanwhile.
        for (auto &forwarder : forwarders) {
            forwarder->close();
        }
        if (eventThread.joinable()) {
            eventThread.join();
        }
    }

    // The key may come before or after the connection. An earlier one is judged when the
    // connection comes up; a later one after a failed verdict is judged again here, without a
    // reconnect.
    int peerAuthSet(const char *peerId, const char *key) {
        std::lock_guard<std::mutex> lock(mutex);
        if (auto forced = enter_l("pgTunnelPeerAuthSet")) {
            return *forced;
        }
        if (!m_started) {
            return PG_TUNNEL_ERR_NOT_STARTED;
        }
        if (!peerId || !*peerId || !key) {
            return PG_TUNNEL_ERR_PARAM;
        }
        const std::string peer = peerId;
        PeerState &state = m_peers[peer];
        state.key = key;
        if (state.authFailed && hasUpConnection_l(peer)) {
            // The connection may go down before the job runs, so the test is repeated then. The
            // verdict also uses the key as it stands at that time.
            post_l([this, peer]() -> std::vector<Event> {
                if (!hasUpConnection_l(peer)) {
                    return {};
                }
                return {authEvent_l(peer)};
            });
        }
        return PG_TUNNEL_OK;
    }

    // Checks everything and opens the listener before it stores the connection, so a failure
    // leaves no connection behind. The caller learns here only that the listener stands; coming up
    // is told later by events.
    int connectAdd(const char *peerId, const char *remoteAddr, const char *localAddr, char *clientAddr) {
        std::lock_guard<std::mutex> lock(mutex);
        if (auto forced = enter_l("pgTunnelConnectAdd")) {
            return *forced;
        }
        if (!m_started) {
            return PG_TUNNEL_ERR_NOT_STARTED;
        }
        if (!peerId || !*peerId || !remoteAddr || !localAddr) {
            return PG_TUNNEL_ERR_PARAM;
        }
        auto connection = std::make_shared<Connection>();
        connection->peer = peerId;
        connection->local = localAddr;
        // Port 0 is refused for both addresses, since parseIpv4Address allows it only on request.
        if (!parseIpv4Address(connection->local, connection->localAddr) ||
            !route_l(connection->peer, remoteAddr, connection->remoteAddr)) {
            return PG_TUNNEL_ERR_PARAM;
        }
        // One connection per local address, whatever the peer. The text itself is compared, as it
        // is the map key.
        if (m_connections.count(connection->local)) {
            return PG_TUNNEL_ERR_EXISTS;
        }
        connection->remote = addressText(connection->remoteAddr);
        connection->flow = std::make_shared<Flow>();
        // Set before the forwarder opens, so a peer stalled earlier does not let the first bytes
        // through. The lookup adds an entry with default controls for a new peer.
        connection->flow->stalled = m_controls[connection->peer].stalled;
        int error = 0;
        connection->forwarder =
            TcpForwarder::open(connection->localAddr, connection->remoteAddr, connection->flow, error);
        // A local address that is taken, not on this machine or not permitted is one error for the
        // caller; all other causes are system errors.
        if (!connection->forwarder) {
            return error == EADDRINUSE || error == EADDRNOTAVAIL || error == EACCES
                       ? PG_TUNNEL_ERR_ADDR_IN_USE
                       : PG_TUNNEL_ERR_SYSTEM;
        }
        connection->id = ++m_next_id;
        m_connections[connection->local] = connection;
        // The local address is handed back as the client address, the same text that the connect
        // events carry. A null buffer is fine.
        copyText(connection->local, clientAddr, PG_TUNNEL_CLIENT_ADDR_SIZE);

        // Queued before the delayed job. Even with a delay of 0 it is delivered first, because
        // equal times are ordered by sequence number.
        post_l({{PG_TUNNEL_EVENT_CONNECT_ADD, connectParam(*connection)}});
        // Braced initializers run from left to right, so connectUp_l marks the connection up
        // before the authentication verdict is made, and the handler gets the events in this
        // order.
        postAt_l(punchDue_l(), whileCurrent_l(*connection, [this](Connection &c) {
                     return std::vector<Event>{
                         {PG_TUNNEL_EVENT_PEER_UP, "{\"peerid\":" + quote(c.peer) + "}"},
                         {PG_TUNNEL_EVENT_PEER_INFO, peerInfoParam_l(c.peer)},
                         connectUp_l(c),
                         authEvent_l(c.peer)};
                 }));
        return PG_TUNNEL_OK;
    }

    int connectDelete(const char *peerId, const char *localAddr) {
        std::shared_ptr<TcpForwarder> forwarder;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (auto forced = enter_l("pgTunnelConnectDelete")) {
                return *forced;
            }
            if (!m_started) {
                return PG_TUNNEL_ERR_NOT_STARTED;
            }
            if (!peerId || !localAddr) {
                return PG_TUNNEL_ERR_PARAM;
            }
            // The address alone is not enough: the peer must match too, or the connection counts
            // as not found.
            auto it = m_connections.find(localAddr);
            if (it == m_connections.end() || it->second->peer != peerId) {
                return PG_TUNNEL_ERR_NOT_FOUND;
            }
            auto connection = it->second;
            // Jobs still queued for this connection no longer find its id and deliver nothing.
            m_connections.erase(it);
            // Taken out under the lock and closed after it, because close() waits for threads and
            // would hold up every other call.
            forwarder = std::move(connection->forwarder);
            post_l({{PG_TUNNEL_EVENT_CONNECT_DOWN, connectParam(*connection)},
                    {PG_TUNNEL_EVENT_CONNECT_DELETE, connectParam(*connection)}});
        }
        if (forwarder) {
            forwarder->close();
        }
        return PG_TUNNEL_OK;
    }

    // Reports each connection down and brings it up again after the punch delay. A forwarder that
    // is still open is kept with its carried TCP connections; only a dropped one is opened anew.
    void reconnect() {
        std::lock_guard<std::mutex> lock(mutex);
        enter_l("pgTunnelReconnect");
        if (!m_started) {
            return;
        }
        for (auto &[local, connection] : m_connections) {
            // Cancels a coming-up job queued earlier, so two quick reconnects give one CONNECT_UP,
            // from the later job.
            ++connection->epoch;
            connection->up = false;
            post_l({{PG_TUNNEL_EVENT_CONNECT_DOWN, connectParam(*connection)}});
            if (!connection->forwarder) {
                int error = 0;
                connection->forwarder = TcpForwarder::open(connection->localAddr, connection->remoteAddr,
                                                           connection->flow, error);
                if (!connection->forwarder) {
                    continue; // stays down; the next reconnect tries again
                }
            }
            // No PEER_UP or PEER_INFO here, unlike a new connection: only the connection and the
            // authentication are reported again.
            postAt_l(punchDue_l(), whileCurrent_l(*connection, [this](Connection &c) {
                         return std::vector<Event>{connectUp_l(c), authEvent_l(c.peer)};
                     }));
        }
    }

    // Describes the peer's first connection in the order of local addresses. out carries no size,
    // so the caller must provide room for a whole PG_TUNNEL_PEER_INFO_S.
    int peerInfoGet(const char *peerId, char *out) {
        std::lock_guard<std::mutex> lock(mutex);
        if (auto forced = enter_l("pgTunnelPeerInfoGet")) {
            return *forced;
        }
        if (!m_started) {
            return PG_TUNNEL_ERR_NOT_STARTED;
        }
        if (!peerId || !out) {
            return PG_TUNNEL_ERR_PARAM;
        }
        for (auto &[local, connection] : m_connections) {
            if (connection->peer != peerId) {
                continue;
            }
            PG_TUNNEL_PEER_INFO_S info{};
            copyText(connection->peer, info.szPeerID, sizeof(info.szPeerID));
            info.uCnntType = m_cnnt_type;
            copyText(connection->local, info.szAddrLocal, sizeof(info.szAddrLocal));
            copyText(connection->remote, info.szAddrRemote, sizeof(info.szAddrRemote));
            // The peer's view mirrors ours: its local address is our remote one and the reverse.
            copyText(connection->remote, info.szAddrPeerLocal, sizeof(info.szAddrPeerLocal));
            copyText(connection->local, info.szAddrPeerRemote, sizeof(info.szAddrPeerRemote));
            // Copied bytewise because a char buffer need not be aligned for the structure.
            std::memcpy(out, &info, sizeof(info));
            return PG_TUNNEL_OK;
        }
        return PG_TUNNEL_ERR_NOT_FOUND;
    }

    // ---- controls

    void reset() {
        std::lock_guard<std::mutex> lock(mutex);
        m_controls.clear();
        m_forced.clear();
        m_calls.clear();
        m_last_cfg.clear();
        m_last_sys_info.clear();
        m_nat_type = 1;
        m_ip_version = 4;
        m_cnnt_type = PG_TUNNEL_CNNT_IPV4_Pub;
        m_punch_delay_ms = 0;
        // Clearing the controls forgot the stall marks, so running flows are released to match
        // them. Otherwise their pumps would go on waiting.
        for (auto &[local, connection] : m_connections) {
            connection->flow->setStalled(false);
        }
    }

    // A null key lifts the check, after which any non-empty key passes. The new expectation
    // applies to the next verdict; none is made here.
    void setPeerKey(const char *peerId, const char *key) {
        std::lock_guard<std::mutex> lock(mutex);
        if (key) {
            m_controls[text(peerId)].expectedKey = key;
        } else {
            m_controls[text(peerId)].expectedKey.reset();
        }
    }

    // Read only when a connection is added; existing ones keep the address they resolved then,
    // also across a reconnect.
    void setPeerRoute(const char *peerId, const char *route) {
        std::lock_guard<std::mutex> lock(mutex);
        m_controls[text(peerId)].route = text(route);
    }

    void setNatType(unsigned value) {
        std::lock_guard<std::mutex> lock(mutex);
        m_nat_type = value;
    }

    void setIpVersion(unsigned value) {
        std::lock_guard<std::mutex> lock(mutex);
        m_ip_version = value;
    }

    void setCnntType(unsigned value) {
        std::lock_guard<std::mutex> lock(mutex);
        m_cnnt_type = value;
    }

    // Applies to jobs queued from now on. Those in the queue keep the time they were given.
    void setPunchDelay(unsigned ms) {
        std::lock_guard<std::mutex> lock(mutex);
        m_punch_delay_ms = ms;
    }

    // Passes through the normal queue, so it arrives after events already due and on the event
    // thread. Without a running library it is dropped.
    void inject(unsigned event, const char *param) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!m_started) {
            return;
        }
        Event e{event, text(param), param == nullptr};
        post_l({e});
    }

    void fixStatistic(const char *peerId, const FixedStatistic &fixed) {
        std::lock_guard<std::mutex> lock(mutex);
        m_controls[text(peerId)].fixed = fixed;
    }

    void statisticNow() {
        std::lock_guard<std::mutex> lock(mutex);
        if (m_started) {
            // An additional sample: the periodic tick keeps its time and then covers only what
            // came after this one.
            post_l([this] { return statisticEvents_l(); });
        }
    }

    // The name must be the exported function's own, as given to enter_l. A count of 0 removes the
    // entry, a negative one forces each call, and a new entry replaces the old one.
    void force(const char *function, int result, int count) {
        std::lock_guard<std::mutex> lock(mutex);
        if (count == 0) {
            m_forced.erase(text(function));
        } else {
            m_forced[text(function)] = Forced{result, count < 0 ? -1 : count};
        }
    }

    void stall(const char *peerId, bool on) {
        std::lock_guard<std::mutex> lock(mutex);
        const std::string peer = text(peerId);
        // Remembered for connections added later as well; the loop below reaches those that exist.
        m_controls[peer].stalled = on;
        for (auto &[local, connection] : m_connections) {
            if (connection->peer == peer) {
                connection->flow->setStalled(on);
            }
        }
    }

    // Simulates a lost connection: listener and carried connections go, but the record stays, and
    // a reconnect opens it again with the same flow.
    int drop(const char *localAddr) {
        std::shared_ptr<TcpForwarder> forwarder;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!m_started) {
                return PG_TUNNEL_ERR_NOT_STARTED;
            }
            auto it = m_connections.find(text(localAddr));
            if (it == m_connections.end()) {
                return PG_TUNNEL_ERR_NOT_FOUND;
            }
            auto &connection = *it->second;
            if (!connection.forwarder) {
                return PG_TUNNEL_OK; // already down
            }
            forwarder = std::move(connection.forwarder);
            // A coming-up job that is still waiting is void from here on, so the handler does not
            // see CONNECT_UP after this drop.
            ++connection.epoch;
            connection.up = false;
            post_l({{PG_TUNNEL_EVENT_CONNECT_DOWN, connectParam(connection)}});
        }
        forwarder->close();
        return PG_TUNNEL_OK;
    }

    unsigned callCount(const char *function) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = m_calls.find(text(function));
        return it == m_calls.end() ? 0 : it->second;
    }

    // Returns the full length even when the copy was cut, so a caller can tell that its buffer was
    // short. A null buffer just asks for the length.
    unsigned lastText(bool cfg, char *out, unsigned size) {
        std::lock_guard<std::mutex> lock(mutex);
        const std::string &value = cfg ? m_last_cfg : m_last_sys_info;
        copyText(value, out, size);
        return static_cast<unsigned>(value.size());
    }

private:
    Library() = default;

    // Body of the event thread. run is fixed at the start, so a thread left over from an earlier
    // run cannot deliver events of a new one.
    void eventLoop(uint64_t run) {
        std::unique_lock<std::mutex> lock(mutex);
        while (run == m_run) {
            if (m_queue.empty()) {
                // Wakes for a new job or a stop. Going back to the loop condition handles both,
                // and spurious wake-ups too.
                m_wake.wait(lock);
                continue;
            }
            auto it = m_queue.begin();
            // A copy: the entry may go while the lock is released.
            const Clock::time_point due = it->first.first;
            if (due > Clock::now()) {
                // A job with an earlier time may be queued meanwhile, so after each wake-up the
                // front of the queue is looked at again.
                m_wake.wait_until(lock, due);
                continue;
            }
            // Removed before it runs, since a job may queue another one, as the statistic tick
            // does.
            Job job = std::move(it->second);
            m_queue.erase(it);
            std::vector<Event> events = job();
            for (const auto &event : events) {
                // A handler may have stopped the library; the remaining events of the same job are
                // then dropped.
                if (run != m_run) {
                    break;
                }
                TfnTunnelEventProc proc = m_proc;
                if (!proc) {
                    continue;
                }
                // With the lock held, a handler that calls any library function would block
                // forever. The text passed belongs to the local events vector and is valid only
                // during the call.
                lock.unlock();
                proc(event.code, event.null ? nullptr : event.param.c_str());
                lock.lock();
            }
        }
    }

    // The sequence number breaks ties between equal times, so jobs due together run in the order
    // they were queued.
    void postAt_l(Clock::time_point due, Job job) {
        m_queue.emplace(std::make_pair(due, ++m_seq), std::move(job));
        m_wake.notify_all();
    }
    void post_l(Job job) { postAt_l(Clock::now(), std::move(job)); }
    void post_l(std::vector<Event> events) {
        // Returns a copy, because the captured vector is constant inside the lambda.
        post_l([events = std::move(events)] { return events; });
    }

    Clock::time_point punchDue_l() const {
        return Clock::now() + std::chrono::milliseconds(m_punch_delay_ms);
    }

    // A job that acts only while the connection is as it was when queued.
    Job whileCurrent_l(const Connection &connection, std::function<std::vector<Event>(Connection &)> make) {
        // Takes id and epoch by value and no pointer to the connection, which may be gone when the
        // job runs. The map is keyed by local address, so the id has to be searched for.
        return [this, id = connection.id, epoch = connection.epoch, make = std::move(make)]() {
            for (auto &[local, c] : m_connections) {
                if (c->id == id) {
                    return c->epoch == epoch ? make(*c) : std::vector<Event>{};
                }
            }
            return std::vector<Event>{};
        };
    }

    // Each tick queues its successor before sampling. The next one is due a full interval after
    // this one ran, so delays add up instead of causing a burst of catch-up ticks. A tick from an
    // earlier run ends its chain.
    Job statisticTick(uint64_t run) {
        return [this, run] {
            if (run != m_run) {
                return std::vector<Event>{};
            }
            postAt_l(Clock::now() + std::chrono::seconds(m_stat_interval), statisticTick(run));
            return statisticEvents_l();
        };
    }

    // One PEER_STATISTIC per peer with a connection up, over the time since
    // each connection's last sample.
    std::vector<Event> statisticEvents_l() {
        struct Sum {
            uint64_t sent = 0, received = 0, sendRate = 0, recvRate = 0;
            uint32_t localPend = 0, remotePend = 0;
        };
        std::map<std::string, Sum> sums;
        const auto now = Clock::now();
        for (auto &[local, c] : m_connections) {
            if (!c->up) {
                continue;
            }
            // Read once and used for both the difference and the new baseline. Bytes arriving in
            // between then fall into the next sample instead of being lost.
            const uint64_t sent = c->flow->sent.load();
            const uint64_t received = c->flow->received.load();
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(now - c->lastSample).count();
            Sum &sum = sums[c->peer];
            sum.sent += sent - c->lastSent;
            sum.received += received - c->lastReceived;
            // Two samples within the same millisecond give no rate, which avoids a division by
            // zero; the bytes still count. Otherwise 3000 bytes in 1500 ms give 3000 * 1000 / 1500
            // = 2000 per second.
            if (ms > 0) {
                sum.sendRate += (sent - c->lastSent) * 1000 / static_cast<uint64_t>(ms);
                sum.recvRate += (received - c->lastReceived) * 1000 / static_cast<uint64_t>(ms);
            }
            // Fill levels of several connections are not added: the fullest one stands for the
            // peer. The exchange starts a new maximum for the next period.
            sum.localPend = std::max(sum.localPend, c->flow->localPend.exchange(0));
            sum.remotePend = std::max(sum.remotePend, c->flow->remotePend.exchange(0));
            c->lastSent = sent;
            c->lastReceived = received;
            c->lastSample = now;
        }
        // Keeps each figure within the range of a signed 32-bit integer; larger ones stick at
        // 2147483647.
        auto clamp = [](uint64_t v) { return static_cast<unsigned>(v > 0x7fffffffu ? 0x7fffffffu : v); };
        std::vector<Event> events;
        for (auto &[peer, sum] : sums) {
            FixedStatistic figures;
            auto control = m_controls.find(peer);
            // Fixed figures replace the whole set. The baselines above have moved on all the same,
            // so switching back does not report the bytes of the fixed period at once. A peer
            // without a connection up gets no event either way.
            if (control != m_controls.end() && control->second.fixed.on) {
                figures = control->second.fixed;
            } else {
                figures.lclpend = sum.localPend;
                figures.rmtpend = sum.remotePend;
                figures.sendspeed = clamp(sum.sendRate);
                figures.recvspeed = clamp(sum.recvRate);
                figures.recvbytes = clamp(sum.received);
                figures.sendbytes = clamp(sum.sent);
            }
            events.push_back({PG_TUNNEL_EVENT_PEER_STATISTIC,
                              "{\"lclpend\":" + std::to_string(figures.lclpend) + ",\"peerid\":" +
                                  quote(peer) + ",\"recvbytes\":" + std::to_string(figures.recvbytes) +
                                  ",\"recvspeed\":" + std::to_string(figures.recvspeed) +
                                  ",\"rmtpend\":" + std::to_string(figures.rmtpend) +
                                  ",\"sendbytes\":" + std::to_string(figures.sendbytes) +
                                  ",\"sendspeed\":" + std::to_string(figures.sendspeed) + "}"});
        }
        return events;
    }

    Event connectUp_l(Connection &c) {
        c.up = true;
        // Statistics begin at this moment: bytes carried before the connection counted as up are
        // left out.
        c.lastSent = c.flow->sent.load();
        c.lastReceived = c.flow->received.load();
        c.lastSample = Clock::now();
        return {PG_TUNNEL_EVENT_CONNECT_UP, connectParam(c)};
    }

    // Makes the verdict from the key set for the peer and remembers it for a later peerAuthSet. An
    // absent or empty key fails, even when no particular key is expected.
    Event authEvent_l(const std::string &peer) {
        PeerState &state = m_peers[peer];
        bool ok = state.key.has_value() && !state.key->empty();
        auto control = m_controls.find(peer);
        if (ok && control != m_controls.end() && control->second.expectedKey) {
            ok = *control->second.expectedKey == *state.key;
        }
        state.authFailed = !ok;
        return {PG_TUNNEL_EVENT_PEER_AUTH_RESULT, std::string("{\"errcode\":") + (ok ? "0" : "1") +
                                                      ",\"param\":" + (ok ? "\"success\"" : "\"failed\"") +
                                                      ",\"peerid\":" + quote(peer) + "}"};
    }

    // The numbers are written as quoted strings, unlike the errcode and statistic figures.
    std::string peerInfoParam_l(const std::string &peer) const {
        return "{\"ipver\":\"" + std::to_string(m_ip_version) + "\",\"peerid\":" + quote(peer) +
               ",\"type\":\"" + std::to_string(m_nat_type) + "\"}";
    }

    static std::string connectParam(const Connection &c) {
        return "{\"clientaddr\":" + quote(c.local) + ",\"peerid\":" + quote(c.peer) + "}";
    }

    static std::string addressText(const sockaddr_in &addr) {
        char host[INET_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET, &addr.sin_addr, host, sizeof(host));
        return std::string(host) + ":" + std::to_string(ntohs(addr.sin_port));
    }

    // Tells whether a verdict is of use now: before a connection is up, its own coming-up job
    // makes one.
    bool hasUpConnection_l(const std::string &peer) const {
        for (auto &[local, c] : m_connections) {
            if (c->peer == peer && c->up) {
                return true;
            }
        }
        return false;
    }

    // The remote address with the peer's route applied.
    bool route_l(const std::string &peer, const std::string &remote, sockaddr_in &out) {
        if (!parseIpv4Address(remote, out)) {
            return false;
        }
        // Looked up without adding an entry. The remote address must be valid even if a route then
        // replaces it.
        auto control = m_controls.find(peer);
        if (control == m_controls.end() || control->second.route.empty()) {
            return true;
        }
        const std::string &route = control->second.route;
        // A route with a colon replaces host and port. One without replaces only the host, so a
        // remote port of 554 stays 554. An invalid route makes the call fail.
        if (route.find(':') != std::string::npos) {
            return parseIpv4Address(route, out);
        }
        return inet_pton(AF_INET, route.c_str(), &out.sin_addr) == 1;
    }

    // Kept across stop and reset, so a handler set once serves later runs too.
    TfnTunnelEventProc m_proc = nullptr;
    bool m_configured = false;
    bool m_started = false;
    unsigned m_stat_interval = kDefaultStatInterval;
    std::string m_last_cfg;
    std::string m_last_sys_info;

    std::map<std::string, std::shared_ptr<Connection>> m_connections; // by local address
    // Filled by key settings and verdicts, and emptied by a stop.
    std::map<std::string, PeerState> m_peers;
    uint64_t m_next_id = 0;

    std::map<std::string, PeerControl> m_controls;
    // By function name, like the call counts.
    std::map<std::string, Forced> m_forced;
    std::map<std::string, unsigned> m_calls;
    unsigned m_nat_type = 1;
    unsigned m_ip_version = 4;
    unsigned m_cnnt_type = PG_TUNNEL_CNNT_IPV4_Pub;
    unsigned m_punch_delay_ms = 0;

    // Ordered by due time, then by sequence number, so the first entry is the next job to run.
    std::multimap<std::pair<Clock::time_point, uint64_t>, Job> m_queue;
    uint64_t m_seq = 0;
    // Moved on by both start and stop, so no two runs share a number and an old thread cannot
    // mistake a new run for its own.
    uint64_t m_run = 0;
    std::thread m_event_thread;
    // Used with the library's mutex; signalled when a job is queued and when the library stops.
    std::condition_variable m_wake;
};

// No exception may cross the C boundary.
template <typename F> int guarded(F &&f) {
    try {
        return f();
    } catch (...) {
        return PG_TUNNEL_ERR_SYSTEM;
    }
}

// For functions without a result: a failure inside ends quietly and the caller is not told.
template <typename F> void guardedVoid(F &&f) {
    try {
        f();
    } catch (...) {
    }
}

} // namespace

} // namespace pgtunnel

using pgtunnel::guarded;
using pgtunnel::guardedVoid;
using pgtunnel::Library;

extern "C" {

void pgTunnelEventProcSet(TfnTunnelEventProc pfnEventProc) {
    guardedVoid([&] { Library::instance().setEventProc(pfnEventProc); });
}

int pgTunnelSetCfgParam(const char *lpszCfgParam) {
    return guarded([&] { return Library::instance().setCfg(lpszCfgParam); });
}

int pgTunnelSysInfo(const char *, char *lpszSysInfo, unsigned int uSize) {
    return guarded([&] { return Library::instance().sysInfo(lpszSysInfo, uSize); });
}

// Login is reported through the event handler set with pgTunnelEventProcSet; the start callback in
// the last argument is not called.
int pgTunnelStart(const char *, const char *lpszSysInfo, unsigned int, TfnTunnelStartProc) {
    return guarded([&] { return Library::instance().start(lpszSysInfo); });
}

void pgTunnelVersionGet(char *lpszVersion) {
    guardedVoid([&] {
        auto &library = Library::instance();
        {
            // The lock is taken here because enter_l expects it. The call is counted, but a forced
            // result has no effect, as the function returns nothing.
            std::lock_guard<std::mutex> lock(library.mutex);
            library.enter_l("pgTunnelVersionGet");
        }
        // The version is constant and needs no lock. The caller's buffer must have room for
        // PG_TUNNEL_VERSION_SIZE bytes, the limit used for the copy.
        pgtunnel::copyText(pgtunnel::kVersion, lpszVersion, PG_TUNNEL_VERSION_SIZE);
    });
}

void pgTunnelStop(void) {
    guardedVoid([] { Library::instance().stop(); });
}

int pgTunnelPeerAuthSet(const char *lpszPeerID, const char *lpszAuthKey) {
    return guarded([&] { return Library::instance().peerAuthSet(lpszPeerID, lpszAuthKey); });
}

// Only the peer, the two addresses and the output buffer take part; the unnamed arguments are
// ignored.
int pgTunnelConnectAdd(const char *, const char *lpszPeerID, unsigned int, unsigned int,
                       const char *lpszRemoteAddr, const char *lpszLocalAddr, char *lpszClientAddr) {
    return guarded([&] {
        return Library::instance().connectAdd(lpszPeerID, lpszRemoteAddr, lpszLocalAddr, lpszClientAddr);
    });
}

int pgTunnelConnectDelete(const char *, const char *lpszPeerID, unsigned int, unsigned int, const char *,
                          const char *lpszLocalAddr) {
    return guarded([&] { return Library::instance().connectDelete(lpszPeerID, lpszLocalAddr); });
}

void pgTunnelReconnect(unsigned int, const char *) {
    guardedVoid([] { Library::instance().reconnect(); });
}

int pgTunnelPeerInfoGet(const char *lpszPeerID, char *lpszPeerInfo) {
    return guarded([&] { return Library::instance().peerInfoGet(lpszPeerID, lpszPeerInfo); });
}

// The control functions from here on do not go through enter_l, so they are neither counted nor
// open to forced results.
void pgTestReset(void) {
    guardedVoid([] { Library::instance().reset(); });
}

void pgTestSetPeerKey(const char *lpszPeerID, const char *lpszKey) {
    guardedVoid([&] { Library::instance().setPeerKey(lpszPeerID, lpszKey); });
}

void pgTestSetPeerRoute(const char *lpszPeerID, const char *lpszRoute) {
    guardedVoid([&] { Library::instance().setPeerRoute(lpszPeerID, lpszRoute); });
}

void pgTestSetNatType(unsigned int uNatType) {
    guardedVoid([&] { Library::instance().setNatType(uNatType); });
}

void pgTestSetIpVersion(unsigned int uIpVersion) {
    guardedVoid([&] { Library::instance().setIpVersion(uIpVersion); });
}

void pgTestSetCnntType(unsigned int uCnntType) {
    guardedVoid([&] { Library::instance().setCnntType(uCnntType); });
}

void pgTestSetPunchDelay(unsigned int uDelayMs) {
    guardedVoid([&] { Library::instance().setPunchDelay(uDelayMs); });
}

void pgTestInjectEvent(unsigned int uEvent, const char *lpszParam) {
    guardedVoid([&] { Library::instance().inject(uEvent, lpszParam); });
}

void pgTestFixStatistic(const char *lpszPeerID, int bEnable, unsigned int uLclPend, unsigned int uRmtPend,
                        unsigned int uSendSpeed, unsigned int uRecvSpeed, unsigned int uRecvBytes,
                        unsigned int uSendBytes) {
    guardedVoid([&] {
        // Positional: the order follows FixedStatistic, with received bytes before sent bytes.
        pgtunnel::FixedStatistic fixed{bEnable != 0, uLclPend,   uRmtPend,  uSendSpeed,
                                       uRecvSpeed,   uRecvBytes, uSendBytes};
        Library::instance().fixStatistic(lpszPeerID, fixed);
    });
}

void pgTestStatisticNow(void) {
    guardedVoid([] { Library::instance().statisticNow(); });
}

void pgTestForceResult(const char *lpszFunction, int iResult, int iCount) {
    guardedVoid([&] { Library::instance().force(lpszFunction, iResult, iCount); });
}

void pgTestStallForward(const char *lpszPeerID, int bStall) {
    guardedVoid([&] { Library::instance().stall(lpszPeerID, bStall != 0); });
}

int pgTestDropConnect(const char *lpszLocalAddr) {
    return guarded([&] { return Library::instance().drop(lpszLocalAddr); });
}

unsigned int pgTestCallCount(const char *lpszFunction) {
    // guarded() would turn an exception into an error code, which an unsigned result would show as
    // a count; 0 is returned instead.
    try {
        return Library::instance().callCount(lpszFunction);
    } catch (...) {
        return 0;
    }
}

unsigned int pgTestLastCfg(char *lpszText, unsigned int uSize) {
    try {
        return Library::instance().lastText(true, lpszText, uSize);
    } catch (...) {
        return 0;
    }
}

unsigned int pgTestLastSysInfo(char *lpszText, unsigned int uSize) {
    try {
        return Library::instance().lastText(false, lpszText, uSize);
    } catch (...) {
        return 0;
    }
}

} // extern "C"
