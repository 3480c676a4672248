// The link report record: defaults, copies, and the exact body the data-centre
// reporter builds from it.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "api/ApiDataCenter.h"
#include "api/CloudJson.h"
#include "api/ReportData.h"

using namespace ZVN;

// Pins down the report record and the JSON text built from it. The first two tests check a fresh
// record and the independence of copies; the last runs a table of records through buildBody and
// writeCloudJson and compares whole strings, so a changed default, key or ordering shows up as a
// difference.
TEST(ReportDataRecord, Defaults) {
    ReportData data;
    // These defaults reappear letter for letter in the expected bodies of BodyTable, so changing
    // one means changing both.
    EXPECT_EQ(data.deviceType, "unkonwn");
    EXPECT_EQ(data.platform, "unkonwn");
    EXPECT_EQ(data.sdkVersion, "V2.2.0");
    EXPECT_EQ(data.osVersion, "0");
    EXPECT_EQ(data.reportTime, 0);
    EXPECT_EQ(data.networkType, 0);
    EXPECT_EQ(data.build, 22);
    EXPECT_TRUE(data.events.empty());
}

TEST(ReportDataRecord, CopyAndMoveOwnTheirValues) {
    ReportData data;
    Json::Value link(Json::objectValue);
    link["up"] = 1;
    data.events.emplace_back("zv_agent_link", link);
    ReportData copy = data;
    // Changes the original after the copy was taken. The copy must still read 1, which shows that
    // the JSON value is duplicated and not shared.
    data.events[0].second["up"] = 2;
    data.platform = "linux";
    EXPECT_EQ(copy.events[0].second["up"].asInt(), 1);
    EXPECT_EQ(copy.platform, "unkonwn");
    // From here on only moved is read, since a moved-from record has no promised contents.
    ReportData moved = std::move(copy);
    ASSERT_EQ(moved.events.size(), 1u);
    EXPECT_EQ(moved.events[0].first, "zv_agent_link");
    EXPECT_EQ(moved.events[0].second["up"].asInt(), 1);
}

namespace {

struct BodyCase {
    const char *name;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*fill)(ReportData &);
    std::string body;
};

// Sets sent before received on purpose of no effect: object keys are written in sorted order, so
// bytes(10, 20) comes out as "received":20,"sent":10.
Json::Value bytes(int sent, int received) {
    Json::Value v(Json::objectValue);
    v["sent"] = sent;
    v["received"] = received;
    return v;
}

} // namespace

TEST(ReportDataRecord, BodyTable) {
    const std::vector<BodyCase> cases = {
        {"defaults, no events", [](ReportData &) {},
         "{\"common\":{\"build\":22,\"date\":1700000000,\"device_type\":\"unkonwn\",\"network_type\":0,"
         "\"os_version\":\"0\",\"platform\":\"unkonwn\",\"sdk_version\":\"V2.2.0\"},\"events\":[]}\n"},
        {"report time is not sent", [](ReportData &d) { d.reportTime = 1234567; },
         "{\"common\":{\"build\":22,\"date\":1700000000,\"device_type\":\"unkonwn\",\"network_type\":0,"
         "\"os_version\":\"0\",\"platform\":\"unkonwn\",\"sdk_version\":\"V2.2.0\"},\"events\":[]}\n"},
        {"fields set",
         [](ReportData &d) {
             d.deviceType = "nas";
             d.platform = "linux";
             d.sdkVersion = "V3.0.1";
             d.osVersion = "6.1";
             d.networkType = 3;
             d.build = -7;
         },
         "{\"common\":{\"build\":-7,\"date\":1700000000,\"device_type\":\"nas\",\"network_type\":3,"
         "\"os_version\":\"6.1\",\"platform\":\"linux\",\"sdk_version\":\"V3.0.1\"},\"events\":[]}\n"},
        {"events in order, the same type twice",
         [](ReportData &d) {
             // Events form an array, so they keep their insertion order and a repeated type is not
             // merged.
             d.events.emplace_back("zv_agent_link", bytes(10, 20));
             d.events.emplace_back("other", Json::Value("x"));
             d.events.emplace_back("zv_agent_link", bytes(30, 40));
         },
         "{\"common\":{\"build\":22,\"date\":1700000000,\"device_type\":\"unkonwn\",\"network_type\":0,"
         "\"os_version\":\"0\",\"platform\":\"unkonwn\",\"sdk_version\":\"V2.2.0\"},\"events\":["
         "{\"data\":{\"received\":20,\"sent\":10},\"event_type\":\"zv_agent_link\"},"
         "{\"data\":\"x\",\"event_type\":\"other\"},"
         "{\"data\":{\"received\":40,\"sent\":30},\"event_type\":\"zv_agent_link\"}]}\n"},
    };
    for (const auto &c : cases) {
        // A new record for each case, so no field set by one row leaks into the next.
        ReportData data;
        c.fill(data);
        // The time is passed in and becomes "date", which keeps the text fixed. A reportTime of
        // 1234567 leaves the body equal to the default one. The comparison includes the trailing
        // newline.
        EXPECT_EQ(writeCloudJson(ApiDataCenter::buildBody(data, 1700000000)), c.body) << c.name;
    }
}
