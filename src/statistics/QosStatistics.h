// The statistics records handed to the host: a record name (always
// "zv_agent_..."), the statistics session id, and the record as one compact
// JSON line (keys in byte order, a "\n" after the closing brace).
//
// One-shot records are filled field by field on the producer's stack and
// handed to the statistics manager; counting records are made by the manager,
// held by their producers and guard their counters with their own mutex, so
// producers may count from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace p2sp {

static const std::string QOS_EVENT_P2P_HOLE = "zv_agent_p_hole";
static const std::string QOS_EVENT_LINK = "zv_agent_link";
static const std::string QOS_EVENT_LINK_CHANGE = "zv_agent_link_change";

// Counters of one kind each; they wrap. add() takes the mutex; addLocal()
// counts without it into a slot of the calling thread (each poller thread has
// its own, on a cache line of its own), which fold() moves into the counters.
// snapshot() sees both, so a count is never missed or seen twice.
template <size_t N> class QosCounters {
public:
    // Another kind than 0 to N - 1 changes nothing.
    void add(int kind, unsigned int n) {
        const auto index = static_cast<size_t>(kind); // a negative kind wraps far past N
        if (index >= N) {
            return;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_counts[index] += n;
    }
    void addLocal(int kind, unsigned int n) {
        const auto index = static_cast<size_t>(kind);
        if (index >= N) {
            return;
        }
        m_slots[slotOfThisThread()].counts[index].fetch_add(n, std::memory_order_relaxed);
    }
    void fold() {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto &slot : m_slots) {
            for (size_t i = 0; i < N; ++i) {
                m_counts[i] += slot.counts[i].exchange(0, std::memory_order_relaxed);
            }
        }
    }
    void reset() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_counts.fill(0);
        for (auto &slot : m_slots) {
            for (auto &count : slot.counts) {
                count.store(0, std::memory_order_relaxed);
            }
        }
    }
    std::array<uint32_t, N> snapshot() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto counts = m_counts;
        for (const auto &slot : m_slots) {
            for (size_t i = 0; i < N; ++i) {
                counts[i] += slot.counts[i].load(std::memory_order_relaxed);
            }
        }
        return counts;
    }

private:
    static constexpr size_t kSlots = 16;
    struct alignas(64) Slot {
        std::array<std::atomic<uint32_t>, N> counts{};
    };
    static size_t slotOfThisThread() {
        // Threads beyond kSlots share slots; their counts stay exact.
        static std::atomic<size_t> next{0};
        thread_local const size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
        return slot;
    }

    mutable std::mutex m_mutex;
    std::array<uint32_t, N> m_counts{};
    std::array<Slot, kSlots> m_slots{};
};

class QosInterface {
public:
    QosInterface() = default;
    QosInterface(const QosInterface &) = default;
    QosInterface &operator=(const QosInterface &) = default;
    virtual ~QosInterface() = default;

    // The JSON line; empty when the record has nothing to say or cannot be
    // written.
    virtual std::string getInfoString() = 0;
    std::string getEventId() const { return m_event_name; }
    void setSessionId(const std::string &id) { m_session_id = id; }

protected:
    std::string m_event_name;
    std::string m_session_id;
};

// "zv_agent_r_e_st": one failed forwarded request. Its "zv_agent_id" is m_id,
// which the manager sets when sending.
class QosHttpError : public QosInterface {
public:
    QosHttpError();
    QosHttpError(const QosHttpError &) = default;
    QosHttpError(QosHttpError &&) = default;
    QosHttpError &operator=(const QosHttpError &) = default;
    std::string getInfoString() override;

    std::string m_id;
    uint32_t m_type = 0;  // link type of the request
    std::string m_node;   // host of that link
    uint32_t m_etype = 0; // socket error code
    std::string m_msg;    // error text
    std::string m_url;    // URL path
    std::string m_param;
    uint32_t m_size = 0; // request length
};

// "zv_agent_link_change": one link state change.
class QosLinkStatusStatistics : public QosInterface {
public:
    explicit QosLinkStatusStatistics(std::string pid);
    std::string getInfoString() override;

    std::string m_pid;
    uint32_t m_send_bw = 0;
    uint32_t m_recv_bw = 0;
    uint32_t m_l_send_rate = 0;
    uint32_t m_p_send_rate = 0;
    uint8_t m_ptype = 0;
    uint8_t m_status = 0;
};

// "zv_agent_p_launch": one P2P launch. The type is written as an unsigned
// number (-1 reads 4294967295); no session id.
class QosP2PLaunchInfo : public QosInterface {
public:
    QosP2PLaunchInfo(const std::string &pid, int ptype);
    std::string getInfoString() override;

    std::string m_pid;
    int32_t m_ptype = -1;
};

// "zv_agent_p_hole": one hole-punching result. Type 1 (success) writes the
// peer and link fields, any other type the event and error code.
class QosP2PHoleInfo : public QosInterface {
public:
    QosP2PHoleInfo();
    std::string getInfoString() override;

    int32_t m_event = -1;
    int32_t m_errcode = -1;
    std::string m_pid;
    uint32_t m_ptype = 0;
    uint32_t m_nat = 0; // local NAT type
    uint32_t m_link_type = 0;
    uint32_t m_ip_version = 0;
    uint32_t m_rnat = 0; // peer's NAT type
    uint32_t m_hole_time = 0;
    uint32_t m_flag = 0;
};

// "zv_agent_r_st": the request counters of one proxy service. Empty text
// while every counter is 0.
class QosProxyStatistics : public QosInterface {
public:
    enum DATATYPE { PR = 0, PE, UR, UE, VR, VE, DR, DE, RT, ET, UW, PW, DW, DATATYPE_COUNT };

    QosProxyStatistics();
    std::string getInfoString() override;
    // Another kind than 0 to 12 changes nothing; counters wrap.
    void addCount(DATATYPE kind, unsigned int n) { m_counters.add(kind, n); }
    // The same without a lock, for the request path of a poller thread; the
    // statistics timer adds these up (foldCounts).
    void addLocalCount(DATATYPE kind, unsigned int n) { m_counters.addLocal(kind, n); }
    void foldCounts() { m_counters.fold(); }
    void reset() { m_counters.reset(); }

private:
    QosCounters<DATATYPE_COUNT> m_counters;
};

// "zv_agent_xq_st": the counters of one transport connection.
class QosTransStatistics : public QosInterface {
public:
    enum DATATYPE {
        SRTT = 0,
        MRTT,
        BYTES,
        SCNT,
        LCNT,
        SLCNT,
        RCNT,
        FEC,
        FECCNT,
        CWD,
        BW,
        UBW,
        DATATYPE_COUNT
    };

    QosTransStatistics();
    std::string getInfoString() override;
    void addCount(DATATYPE kind, unsigned int n) { m_counters.add(kind, n); }
    void reset() { m_counters.reset(); }

private:
    QosCounters<DATATYPE_COUNT> m_counters;
};

// "zv_agent_pg_st": the relay tunnel's traffic to one peer over an upload
// period, as bytes per second and average buffer use. Empty text while the
// link is down or the period is 0.
class QosPGSpeedStatistics : public QosInterface {
public:
    QosPGSpeedStatistics(std::string peerId, unsigned int periodMs);
    std::string getInfoString() override;
    void addCount(unsigned int sentBytes, unsigned int receivedBytes, unsigned int localBufferUse,
                  unsigned int peerBufferUse);
    // Sums and sample count to 0; status, peer and period stay.
    void reset();
    void setStatus(bool up) { m_status = up; }

private:
    std::mutex m_mutex;
    uint32_t m_period;
    std::string m_peer_id;
    uint32_t m_sent = 0;
    uint32_t m_received = 0;
    uint32_t m_local_buffer = 0;
    uint32_t m_peer_buffer = 0;
    uint8_t m_samples = 0;
    std::atomic<bool> m_status{false};
};

// "zv_agent_xq_launch": one transport launch.
class QosTransLaunchInfo : public QosInterface {
public:
    QosTransLaunchInfo();
    std::string getInfoString() override;

    uint32_t m_time = 0;
    uint32_t m_ctype = 0;
    uint32_t m_h_time = 0;
    uint32_t m_c_time = 0;
    uint32_t m_cwd = 0;
    std::string m_ip;
    uint32_t m_port = 0;
    std::string m_rip;
    uint32_t m_rport = 0;
    uint32_t m_flag = 0;
    std::string m_msg;
};

} // namespace p2sp
