// The machine's IPv4 addresses, read inside a network namespace of our own,
// against what "ip -4 addr" lists there.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "TestSupport.h"
#include "util/Utils.h"

namespace {

constexpr const char *kChildEnv = "ZV_UTILS_NETNS_CHILD";

int runChild(const std::string &) {
    for (const auto &a : ZVN::getIPAddresses()) {
        printf("%s\n", a.c_str());
    }
    return 0;
}

const bool g_child = testsupport::runAsChild(kChildEnv, runChild);

} // namespace

TEST(UtilsNetns, IPAddressesMatchIpAddr) {
    testsupport::NetNamespace ns("zvutil");
    ASSERT_TRUE(ns.ok());
    ASSERT_TRUE(ns.ip("link set lo up"));
    // A veth pair inside the namespace (this kernel has no dummy links).
    ASSERT_TRUE(ns.ip("link add d0 type veth peer name d1"));
    ASSERT_TRUE(ns.ip("addr add 10.20.30.40/24 dev d0"));
    ASSERT_TRUE(ns.ip("addr add 10.20.31.1/16 dev d0"));
    ASSERT_TRUE(ns.ip("addr add 192.168.77.5/24 dev d1"));
    ASSERT_TRUE(ns.ip("link set d0 up"));
    ASSERT_TRUE(ns.ip("link set d1 up"));

    auto expected = ns.exec("ip -4 -o addr show | awk '{split($4, a, \"/\"); print a[1]}'");
    ASSERT_EQ(expected.status, 0);
    auto got = ns.exec(std::string(kChildEnv) + "=1 " + testsupport::selfExe());
    ASSERT_EQ(got.status, 0);
    EXPECT_EQ(got.output, expected.output);
    // Interface order (veth peers take their indexes in turn); both
    // addresses of d0 in the order they were added.
    for (const char *a : {"127.0.0.1\n", "10.20.30.40\n10.20.31.1\n", "192.168.77.5\n"}) {
        EXPECT_NE(got.output.find(a), std::string::npos) << a;
    }
}
