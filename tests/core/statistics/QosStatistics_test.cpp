// Every record's JSON line, byte for byte, filled and empty, and the counting
// rules of the counting records.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Poller/EventPoller.h"

#include "statistics/QosStatistics.h"

using namespace p2sp;

// The expected lines are written out in full, so they also fix the layout: keys in alphabetical
// order, no spaces, unsigned numbers and one newline at the end. Changing a key or the order
// breaks them on purpose.
TEST(QosStatistics, FilledRecordsByteExact) {
    QosHttpError error;
    error.m_id = "sid";
    error.m_type = 2;
    error.m_node = "relay.example";
    // This is the largest unsigned 32-bit value. It must come out as 4294967295, which a detour
    // through a signed type would turn into -1.
    error.m_etype = 4294967295u;
    error.m_msg = std::string("quote\" back\\ slash/ nl\n tab\t ctl\x01 nul") + std::string(1, '\0');
    error.m_url = "/路径?q=é";
    error.m_param = "";
    error.m_size = 123456;

    QosLinkStatusStatistics link("peer-1");
    link.setSessionId("s1");
    link.m_send_bw = 1;
    link.m_recv_bw = 2;
    link.m_l_send_rate = 3;
    link.m_p_send_rate = 4;
    link.m_ptype = 255;
    link.m_status = 2;

    // The -1 is expected back as 4294967295, since the type is written as an unsigned 32-bit
    // number.
    QosP2PLaunchInfo launch("p", -1);
    // Byte 0x7f is expected unescaped, unlike 0x01 above. Its expected line is an ordinary literal
    // because a raw one would keep the backslash sequence as text.
    QosP2PLaunchInfo launchOne("p\x7f", 1);

    // With type 1 the line carries flag, ip_version, link_type and pid. The event and errcode set
    // below must not show up in it.
    QosP2PHoleInfo holeOk;
    holeOk.setSessionId("s");
    holeOk.m_ptype = 1;
    holeOk.m_pid = "pid";
    holeOk.m_nat = 3;
    holeOk.m_rnat = 4;
    holeOk.m_link_type = 5;
    holeOk.m_ip_version = 6;
    holeOk.m_hole_time = 700;
    holeOk.m_flag = 8;
    holeOk.m_event = 9;
    holeOk.m_errcode = 10;

    // With type 2 the line has another shape: errcode and event appear, here with their default of
    // -1, while the pid and link type set below are left out.
    QosP2PHoleInfo holeFail;
    holeFail.m_ptype = 2;
    holeFail.m_pid = "not written";
    holeFail.m_link_type = 5;

    QosTransLaunchInfo trans;
    trans.setSessionId("t");
    trans.m_time = 1;
    trans.m_ctype = 2;
    trans.m_h_time = 3;
    trans.m_c_time = 4;
    trans.m_cwd = 5;
    trans.m_ip = "10.0.0.1";
    trans.m_port = 6;
    trans.m_rip = "10.0.0.2";
    trans.m_rport = 7;
    trans.m_flag = 8;
    trans.m_msg = "m";

    struct Case {
        QosInterface *record;
        const char *name;
        std::string json;
    };
    // The cases point at the records above without owning them, so the records have to outlive the
    // loop.
    for (
        const Case &c : std::vector<Case>{
            {&error, "zv_agent_r_e_st",
             R"({"zv_agent_etype":4294967295,"zv_agent_id":"sid","zv_agent_msg":"quote\" back\\ slash/ nl\n tab\t ctl\u0001 nul\u0000","zv_agent_node":"relay.example","zv_agent_param":"","zv_agent_size":123456,"zv_agent_type":2,"zv_agent_url":"/\u8def\u5f84?q=\u00e9"})"
             "\n"},
            {&link, "zv_agent_link_change",
             R"({"zv_agent_id":"s1","zv_agent_l_send_rate":3,"zv_agent_p_send_rate":4,"zv_agent_pid":"peer-1","zv_agent_ptype":255,"zv_agent_recv_bw":2,"zv_agent_send_bw":1,"zv_agent_status":2})"
             "\n"},
            {&launch, "zv_agent_p_launch",
             R"({"zv_agent_pid":"p","zv_agent_ptype":4294967295})"
             "\n"},
            {&launchOne, "zv_agent_p_launch", "{\"zv_agent_pid\":\"p\x7f\",\"zv_agent_ptype\":1}\n"},
            {&holeOk, "zv_agent_p_hole",
             R"({"zv_agent_flag":8,"zv_agent_hole_time":700,"zv_agent_id":"s","zv_agent_ip_version":6,"zv_agent_link_type":5,"zv_agent_nat":3,"zv_agent_pid":"pid","zv_agent_ptype":1,"zv_agent_rnat":4})"
             "\n"},
            {&holeFail, "zv_agent_p_hole",
             R"({"zv_agent_errcode":-1,"zv_agent_event":-1,"zv_agent_hole_time":0,"zv_agent_id":"","zv_agent_nat":0,"zv_agent_ptype":2,"zv_agent_rnat":0})"
             "\n"},
            {&trans, "zv_agent_xq_launch",
             R"({"zv_agent_c_time":4,"zv_agent_ctype":2,"zv_agent_cwd":5,"zv_agent_flag":8,"zv_agent_h_time":3,"zv_agent_id":"t","zv_agent_ip":"10.0.0.1","zv_agent_msg":"m","zv_agent_port":6,"zv_agent_rip":"10.0.0.2","zv_agent_rport":7,"zv_agent_time":1})"
             "\n"},
        }) {
        EXPECT_EQ(c.record->getEventId(), c.name);
        EXPECT_EQ(c.record->getInfoString(), c.json) << c.name;
    }
    // QosHttpError carries its own id, not the base's session id.
    error.setSessionId("other");
    EXPECT_NE(error.getInfoString().find(R"("zv_agent_id":"sid")"), std::string::npos);
    // Copies keep everything.
    QosHttpError copy(error);
    // Both sides are rendered here, so rendering must not change a record, or the two lines could
    // differ.
    EXPECT_EQ(copy.getInfoString(), error.getInfoString());
    // No record in the table uses this name (the link record reports zv_agent_link_change), so the
    // constant is checked on its own.
    EXPECT_EQ(QOS_EVENT_LINK, "zv_agent_link");
}

// Nothing is set on these records. Fields at zero or empty still get their key, so a reader of the
// lines can count on a fixed set of keys.
TEST(QosStatistics, DefaultRecords) {
    EXPECT_EQ(
        QosHttpError().getInfoString(),
        R"({"zv_agent_etype":0,"zv_agent_id":"","zv_agent_msg":"","zv_agent_node":"","zv_agent_param":"","zv_agent_size":0,"zv_agent_type":0,"zv_agent_url":""})"
        "\n");
    EXPECT_EQ(
        QosLinkStatusStatistics("").getInfoString(),
        R"({"zv_agent_id":"","zv_agent_l_send_rate":0,"zv_agent_p_send_rate":0,"zv_agent_pid":"","zv_agent_ptype":0,"zv_agent_recv_bw":0,"zv_agent_send_bw":0,"zv_agent_status":0})"
        "\n");
    // An untouched record of this type renders a full line of zeros, whereas an untouched
    // QosProxyStatistics renders an empty string.
    EXPECT_EQ(
        QosTransStatistics().getInfoString(),
        R"({"zv_agent_bw":0,"zv_agent_bytes":0,"zv_agent_cwd":0,"zv_agent_fec":0,"zv_agent_fecCnt":0,"zv_agent_id":"","zv_agent_lcnt":0,"zv_agent_mrtt":0,"zv_agent_rcnt":0,"zv_agent_scnt":0,"zv_agent_slcnt":0,"zv_agent_srtt":0,"zv_agent_ubw":0})"
        "\n");
}

TEST(QosStatistics, ProxyCounters) {
    QosProxyStatistics proxy;
    EXPECT_EQ(proxy.getEventId(), "zv_agent_r_st");
    EXPECT_EQ(proxy.getInfoString(), "");
    proxy.setSessionId("s");
    // One non-zero counter is enough to turn the empty string into a full line, with zeros for the
    // other kinds.
    proxy.addCount(QosProxyStatistics::UR, 1);
    EXPECT_EQ(
        proxy.getInfoString(),
        R"({"zv_agent_de":0,"zv_agent_dr":0,"zv_agent_dw":0,"zv_agent_et":0,"zv_agent_id":"s","zv_agent_pe":0,"zv_agent_pr":0,"zv_agent_pw":0,"zv_agent_rt":0,"zv_agent_ue":0,"zv_agent_ur":1,"zv_agent_uw":0,"zv_agent_ve":0,"zv_agent_vr":0})"
        "\n");
    // Kinds 0 to 12 each reach their own key; others change nothing.
    proxy.reset();
    // Each kind gets a value of its own, so two swapped keys would show: kind 6 must appear as 106
    // under dr and kind 12 as 112 under dw. The line also still has the id "s", so reset clears
    // counters but not the session id.
    for (int kind = 0; kind < 13; ++kind) {
        proxy.addCount(static_cast<QosProxyStatistics::DATATYPE>(kind), 100 + kind);
    }
    // 13 is one past the last kind and -1 one below the first. Were either let through, a 7 would
    // turn up in some counter or land outside them.
    proxy.addCount(static_cast<QosProxyStatistics::DATATYPE>(13), 7);
    proxy.addCount(static_cast<QosProxyStatistics::DATATYPE>(-1), 7);
    EXPECT_EQ(
        proxy.getInfoString(),
        R"({"zv_agent_de":107,"zv_agent_dr":106,"zv_agent_dw":112,"zv_agent_et":109,"zv_agent_id":"s","zv_agent_pe":101,"zv_agent_pr":100,"zv_agent_pw":111,"zv_agent_rt":108,"zv_agent_ue":103,"zv_agent_ur":102,"zv_agent_uw":110,"zv_agent_ve":105,"zv_agent_vr":104})"
        "\n");
    // Counters wrap.
    proxy.reset();
    // 4294967295 + 2 is 4294967297, which modulo 2^32 leaves 1. A sum that wrapped to exactly 0
    // would not do here, as it could not be told from no count.
    proxy.addCount(QosProxyStatistics::RT, 4294967295u);
    proxy.addCount(QosProxyStatistics::RT, 2);
    EXPECT_NE(proxy.getInfoString().find(R"("zv_agent_rt":1,)"), std::string::npos);
    proxy.reset();
    EXPECT_EQ(proxy.getInfoString(), "");
}

TEST(QosStatistics, ProxyCountersFromManyThreads) {
    QosProxyStatistics proxy;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                // Four threads adding 1 a thousand times must give 4000; a lost update would leave
                // less. The rendering in between shows that reading neither clears nor disturbs
                // the counters.
                proxy.addCount(QosProxyStatistics::VR, 1);
                proxy.getInfoString();
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_NE(proxy.getInfoString().find(R"("zv_agent_vr":4000)"), std::string::npos);
}

// Each poller counts into its own slot without a lock while the statistics
// timer adds the slots up: every count is seen exactly once, at every moment.
TEST(QosStatistics, ProxyCountsFromManyPollersAddUpExactly) {
    constexpr int kPollers = 6;
    constexpr uint32_t kPerPoller = 20000;
    QosProxyStatistics proxy;
    std::vector<toolkit::EventPoller::Ptr> pollers;
    for (int i = 0; i < kPollers; ++i) {
        pollers.push_back(std::make_shared<toolkit::EventPoller>("count " + std::to_string(i)));
        // With false as its first argument runLoop returns while the loop runs on a thread of its
        // own, so this loop can go on to start the next poller.
        pollers.back()->runLoop(false, true);
    }
    auto count = [&proxy](const std::string &key) {
        auto text = proxy.getInfoString();
        auto pos = text.find("\"zv_agent_" + key + "\":");
        // The searched text is the key plus 12 characters: ten for the opening quote and prefix,
        // two for the closing quote and colon. For "rt" the number starts 14 characters in, and
        // stoul stops at the comma after it. A missing key, as in the empty rendering before the
        // first count, reads as 0.
        return pos == std::string::npos ? 0ul : std::stoul(text.substr(pos + key.size() + 12));
    };
    auto rt = [&] { return count("rt"); };
    std::atomic<int> done{0};
    for (auto &poller : pollers) {
        // The task refers to locals of the test, which is why the test may not go on to its end
        // before every poller has raised done.
        poller->async([&] {
            for (uint32_t i = 0; i < kPerPoller; ++i) {
                proxy.addLocalCount(QosProxyStatistics::VR, 1);
                proxy.addLocalCount(QosProxyStatistics::RT, 1);
            }
            // Raised after the last count, so once done reaches kPollers all counts have been
            // made.
            ++done;
        });
    }
    // The timer's work, racing the counting: the total never goes back and
    // never runs ahead.
    unsigned long last = 0;
    bool monotonic = true;
    while (done.load() < kPollers) {
        proxy.foldCounts();
        auto now = rt();
        // A count missed during a fold would make the total drop, and one seen both in its slot
        // and in the folded sum would push it past 6 * 20000 = 120000.
        monotonic = monotonic && now >= last && now <= kPollers * kPerPoller;
        last = now;
    }
    EXPECT_TRUE(monotonic);
    // The last fold in the loop above may have run before the last counts, so the first round
    // needs getInfoString to include counts not yet folded. The second round shows that another
    // fold leaves the totals alone.
    for (int fold = 0; fold < 2; ++fold) {
        EXPECT_EQ(count("rt"), kPollers * kPerPoller);
        EXPECT_EQ(count("vr"), kPollers * kPerPoller);
        proxy.foldCounts();
    }
    // Mixed with the locked counter; reset clears both.
    proxy.addCount(QosProxyStatistics::RT, 1);
    EXPECT_EQ(rt(), kPollers * kPerPoller + 1);
    // sync returns after the count has been made on the poller's thread, so reset has an unfolded
    // count to clear as well as the folded ones.
    pollers[0]->sync([&] { proxy.addLocalCount(QosProxyStatistics::RT, 1); });
    proxy.reset();
    EXPECT_EQ(proxy.getInfoString(), "");
    proxy.addLocalCount(static_cast<QosProxyStatistics::DATATYPE>(13), 1);
    EXPECT_EQ(proxy.getInfoString(), "");
}

TEST(QosStatistics, TransCounters) {
    QosTransStatistics trans;
    trans.setSessionId("x");
    for (int kind = 0; kind < 12; ++kind) {
        // Values run from 1 to 12, one per kind, so a mix-up of keys shows: kind 0 is srtt with 1,
        // kind 11 is ubw with 12.
        trans.addCount(static_cast<QosTransStatistics::DATATYPE>(kind), kind + 1);
    }
    // Kind 12 is one past the end, and its 99 must not appear under any key.
    trans.addCount(static_cast<QosTransStatistics::DATATYPE>(12), 99);
    EXPECT_EQ(
        trans.getInfoString(),
        R"({"zv_agent_bw":11,"zv_agent_bytes":3,"zv_agent_cwd":10,"zv_agent_fec":8,"zv_agent_fecCnt":9,"zv_agent_id":"x","zv_agent_lcnt":5,"zv_agent_mrtt":2,"zv_agent_rcnt":7,"zv_agent_scnt":4,"zv_agent_slcnt":6,"zv_agent_srtt":1,"zv_agent_ubw":12})"
        "\n");
}

TEST(QosStatistics, RelayTunnelSpeed) {
    // The second argument is the period in milliseconds by which the byte totals are divided to
    // give bytes per second.
    QosPGSpeedStatistics pg("peer", 120000);
    pg.setSessionId("s");
    EXPECT_EQ(pg.getEventId(), "zv_agent_pg_st");
    EXPECT_EQ(pg.getInfoString(), ""); // link down
    pg.setStatus(true);
    // Without samples there is nothing to average, so both send-rate keys are left out while the
    // byte rates are written as 0.
    EXPECT_EQ(pg.getInfoString(),
              R"({"zv_agent_id":"s","zv_agent_pid":"peer","zv_agent_recv":0,"zv_agent_send":0})"
              "\n");
    // Bytes are summed and scaled to a second: 2400000 * 1000 / 120000 = 20000 sent and 1200000 *
    // 1000 / 120000 = 10000 received. The last two arguments are averaged over the samples: (30 +
    // 50) / 2 = 40 and (10 + 20) / 2 = 15.
    pg.addCount(1200000, 600000, 30, 10);
    pg.addCount(1200000, 600000, 50, 20);
    EXPECT_EQ(
        pg.getInfoString(),
        R"({"zv_agent_id":"s","zv_agent_l_send_rate":40,"zv_agent_p_send_rate":15,"zv_agent_pid":"peer","zv_agent_recv":10000,"zv_agent_send":20000})"
        "\n");
    // Above 4.29 MB per period the rate is still right (64-bit product).
    pg.reset();
    // 4000000000 * 1000 / 120000 is 33333333.3, cut to 33333333. The link is still up and the
    // session id still "s", so reset touches neither. One sample of 0 is still a sample, hence the
    // two send-rate keys.
    pg.addCount(4000000000u, 120000000u, 0, 0);
    EXPECT_EQ(
        pg.getInfoString(),
        R"({"zv_agent_id":"s","zv_agent_l_send_rate":0,"zv_agent_p_send_rate":0,"zv_agent_pid":"peer","zv_agent_recv":1000000,"zv_agent_send":33333333})"
        "\n");
    pg.setStatus(false);
    EXPECT_EQ(pg.getInfoString(), "");
    // The sample count is 8 bits: 256 samples read as none.
    QosPGSpeedStatistics many("p", 1000);
    many.setStatus(true);
    // The count wraps to 0 at 256, so the averages vanish as if no sample had come, but the byte
    // totals are unaffected: 256 * 1000 / 1000 = 256.
    for (int i = 0; i < 256; ++i) {
        many.addCount(1, 1, 1, 1);
    }
    EXPECT_EQ(many.getInfoString(),
              R"({"zv_agent_id":"","zv_agent_pid":"p","zv_agent_recv":256,"zv_agent_send":256})"
              "\n");
    // A period of 0 cannot be divided by, so the record renders empty even with the link up.
    QosPGSpeedStatistics noPeriod("p", 0);
    noPeriod.setStatus(true);
    EXPECT_EQ(noPeriod.getInfoString(), "");
}
