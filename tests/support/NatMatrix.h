// A closed NAT matrix in network namespaces, for NAT detection and hole
// punching tests (needs root, iproute2, nftables and conntrack):
//
//   app 192.168.1.2 --+
//  (lan2 192.168.1.3)-+- natA (LAN 192.168.1.1/24, WAN 203.0.113.1) --+
//                                                                      inet (bridge 203.0.113.254)
//   nas 192.168.2.2 --- natB (LAN 192.168.2.1/24, WAN 203.0.113.2) --+  |- open host 203.0.113.50
//                                                                        |- stun 198.51.100.1 and .2
//                                                                           (inet 198.51.100.254)
//
// Private LANs, documentation prefixes outside; nothing links to the root
// namespace and no route leads out. Name lookups fail at once (the resolver is 127.0.0.1).
// Each NAT takes one recipe at a time (nftables, "wan" and "lan" as
// interface names); setNat flushes the NAT's rules and connection tracking
// before applying the next one. Everything goes with the object.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace testsupport {

class NatMatrix {
public:
    enum class Host { App, NatA, Inet, NatB, Nas, Stun, Open, Lan2 };
    enum class NatKind { FullCone, Restricted, PortRestricted, Symmetric, UdpBlocked };

    static constexpr const char *kAppIp = "192.168.1.2";
    static constexpr const char *kLan2Ip = "192.168.1.3";
    static constexpr const char *kNatALanIp = "192.168.1.1";
    static constexpr const char *kNatAWanIp = "203.0.113.1";
    static constexpr const char *kNatBWanIp = "203.0.113.2";
    static constexpr const char *kNatBLanIp = "192.168.2.1";
    static constexpr const char *kNasIp = "192.168.2.2";
    static constexpr const char *kInetIp = "203.0.113.254";
    static constexpr const char *kStunIp1 = "198.51.100.1";
    static constexpr const char *kStunIp2 = "198.51.100.2";
    static constexpr const char *kOpenIp = "203.0.113.50";
    // IPv6 (unique-local) once setIpv6 has given it.
    static constexpr const char *kAppIp6 = "fd00:1::2";
    static constexpr const char *kStunIp6 = "fd00:198::1";

    // Builds the matrix; on failure the test has failed and ok() is false.
    // Both NATs start as port-restricted cones (Linux's plain masquerade).
    // sharedLan adds the host lan2 beside app (natA's LAN is then a bridge,
    // whose first datagrams after set-up are late by about a second).
    explicit NatMatrix(bool sharedLan = false);
    ~NatMatrix();
    NatMatrix(const NatMatrix &) = delete;
    NatMatrix &operator=(const NatMatrix &) = delete;

    bool ok() const { return m_ok; }
    const std::string &ns(Host host) const;
    // Host::NatA or Host::NatB.
    bool setNat(Host nat, NatKind kind);
    // On inet, drops forwarded datagrams whose TTL is 3 or less: a low-TTL
    // punch then dies between the homes instead of at the far NAT.
    bool setDistance(bool on);
    // Datagrams dropped by that rule since it was set.
    uint64_t distanceDrops();
    // A restricted cone's filter admits UDP from ip on every public port,
    // as the filter state of earlier flows would (made before a detection,
    // an entry for the STUN server's second address reads as full cone).
    bool admitFrom(Host nat, const std::string &ip);
    // Gives app the unique-local kAppIp6 (no duplicate-address wait). With
    // routed, IPv6 reaches the STUN host too, which gets kStunIp6: natA
    // and inet route it, without NAT. Without, app has no IPv6 route out.
    bool setIpv6(bool routed);
    // UDP datagrams a NAT forwarded from its LAN since its recipe was set
    // (a counter in a table of its own beside the recipe's).
    uint64_t udpFromLan(Host nat);
    // The calling thread's new sockets belong to that host's namespace
    // (setns on this thread only).
    bool enterThread(Host host) const;
    // Every host's /etc/hosts (for programs started through argvIn or exec)
    // gets "ip name".
    void addName(const std::string &name, const std::string &ip);
    // A shell command inside a host's namespace.
    CommandResult exec(Host host, const std::string &command);
    // argv prefixed to run inside a host's namespace (for ChildProcess).
    std::vector<std::string> argvIn(Host host, const std::vector<std::string> &argv) const;
    // This test program started again inside a host's namespace with
    // env=what (see runAsChild); its "key=value" output lines.
    std::map<std::string, std::string> child(Host host, const std::string &env, const std::string &what,
                                             CommandResult *raw = nullptr);

    static const char *kindName(NatKind kind);
    // The nftables text of a recipe for a NAT whose LAN host is lanHost.
    static std::string recipe(NatKind kind, const std::string &lanHost);

private:
    bool build();
    bool cmd(Host host, const std::string &command);

    std::map<Host, std::unique_ptr<NetNamespace>> m_ns;
    TempDir m_dir;
    bool m_ok = false;
    bool m_shared_lan = false;
};

} // namespace testsupport
