/*
 * Builds a small IPv4 internet from network namespaces joined by veth pairs: two LANs behind NAT
 * routers, an open host and a STUN host, all meeting at one router. The constructor creates the
 * namespaces and build() wires them, ending with a default NAT on both sides; setNat() can then
 * swap the behaviour of either router by loading another nftables ruleset. Setup goes through
 * cmd(), which turns a failing command into a gtest failure, while exec() hands the result back
 * for the caller to judge. The per-host map m_ns ties it together, so a host must have its
 * namespace before anything is run in it.
 */
#include "NatMatrix.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace testsupport {

namespace {

// Makes a string one literal shell word. Quoting must survive nesting, because cmd() quotes a
// whole command that may already hold a quoted path.
std::string quote(const std::string &s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') {
            // Nothing can be escaped inside single quotes, so this closes the string, adds an
            // escaped quote and opens it again: it's becomes 'it'\''s'.
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// These names appear in failure messages and give each router its own ruleset file, such as
// natA.nft.
const char *hostName(NatMatrix::Host host) {
    switch (host) {
    case NatMatrix::Host::App:
        return "app";
    case NatMatrix::Host::NatA:
        return "natA";
    case NatMatrix::Host::Inet:
        return "inet";
    case NatMatrix::Host::NatB:
        return "natB";
    case NatMatrix::Host::Nas:
        return "nas";
    case NatMatrix::Host::Stun:
        return "stun";
    case NatMatrix::Host::Open:
        return "open";
    case NatMatrix::Host::Lan2:
        return "lan2";
    }
    return "?";
}

} // namespace

const char *NatMatrix::kindName(NatKind kind) {
    switch (kind) {
    case NatKind::FullCone:
        return "full_cone";
    case NatKind::Restricted:
        return "restricted";
    case NatKind::PortRestricted:
        return "port_restricted";
    case NatKind::Symmetric:
        return "symmetric";
    case NatKind::UdpBlocked:
        return "udp_blocked";
    }
    return "?";
}

// Returns only the tables that make up the NAT kind; setNat() adds the flush and the counter.
// PortRestricted gets the masquerade table alone, since connection tracking then admits only
// replies from the address and port contacted.
std::string NatMatrix::recipe(NatKind kind, const std::string &lanHost) {
    // Endpoint-independent mapping, address-and-port-dependent filtering:
    // Linux's own behaviour; "random" makes every destination a new mapping.
    std::string text = "table ip nat { chain post { type nat hook postrouting priority srcnat;\n"
                       "  oifname \"wan\" masquerade" +
                       std::string(kind == NatKind::Symmetric ? " random" : "") + "\n}\n}\n";
    // Masquerade alone admits no unsolicited traffic, so inbound UDP that matches no tracked
    // connection is sent to this one LAN host. Replies keep their own translation, because NAT
    // chains see only the first packet of a connection.
    if (kind == NatKind::FullCone || kind == NatKind::Restricted) {
        text += "table ip dmz { chain pre { type nat hook prerouting priority dstnat;\n"
                "  iifname \"wan\" meta l4proto udp dnat to " +
                lanHost + "\n}\n}\n";
    }
    if (kind == NatKind::Restricted) {
        // Address-dependent filtering per mapping: a peer address counts
        // only for the public port that has sent to it. A set of bare
        // addresses would let a new mapping receive from every address any
        // earlier one contacted, and a second detection within the timeout
        // would read full cone. "out" runs after the source NAT (public
        // port), "in" before the destination NAT.
        text += "table ip filt {\n"
                "  set peers { type inet_service . ipv4_addr\n    flags dynamic,timeout\n"
                "    timeout 120s\n  }\n"
                "  chain out { type filter hook postrouting priority srcnat + 10; policy accept;\n"
                "    oifname \"wan\" meta l4proto udp update @peers { udp sport . ip daddr }\n  }\n"
                "  chain in { type filter hook prerouting priority dstnat - 10; policy accept;\n"
                "    iifname \"wan\" ct state established,related accept\n"
                "    iifname \"wan\" meta l4proto udp udp dport . ip saddr @peers accept\n"
                "    iifname \"wan\" meta l4proto udp drop\n  }\n}\n";
    }
    // Only forwarded UDP is dropped, so TCP still passes. The chain runs at priority filter (0),
    // after the counter chain at -10, so udpFromLan() also counts packets that are dropped here.
    if (kind == NatKind::UdpBlocked) {
        text += "table ip block { chain fw { type filter hook forward priority filter; policy accept;\n"
                "  meta l4proto udp drop\n}\n}\n";
    }
    return text;
}

NatMatrix::NatMatrix(bool sharedLan) : m_dir("zvnat"), m_shared_lan(sharedLan) {
    if (!haveTool("ip", "iproute2") || !haveTool("nft", "nftables") || !haveTool("conntrack", "conntrack")) {
        return;
    }
    for (auto host :
         {Host::App, Host::NatA, Host::Inet, Host::NatB, Host::Nas, Host::Stun, Host::Open, Host::Lan2}) {
        // Without a shared LAN there is no Lan2 entry, and ns() or exec() for it throws from at().
        if (host == Host::Lan2 && !sharedLan) {
            continue;
        }
        auto ns = std::make_unique<NetNamespace>("zvnm");
        // Leaving early skips build(), which looks up the namespace of each host it wires.
        if (!ns->ok()) {
            return;
        }
        ns->setEtcFile("resolv.conf", "nameserver 127.0.0.1\n");
        ns->setEtcFile("hosts", "127.0.0.1 localhost\n");
        m_ns[host] = std::move(ns);
    }
    m_ok = build();
}

NatMatrix::~NatMatrix() {
    // Namespaces go with their NetNamespace objects, veths with them.
    m_ns.clear();
}

const std::string &NatMatrix::ns(Host host) const {
    return m_ns.at(host)->name();
}

// The command is quoted as a whole so that its && and redirections are handled by the shell inside
// the namespace. Standard error is merged into the output to show up in the failure message. The
// bool result lets callers chain steps with && and stop at the first failure.
bool NatMatrix::cmd(Host host, const std::string &command) {
    auto r = run("ip netns exec " + quote(ns(host)) + " sh -c " + quote(command) + " 2>&1");
    if (r.status != 0) {
        ADD_FAILURE() << hostName(host) << ": " << command << " failed: " << r.output;
        return false;
    }
    return true;
}

// Appends to the existing text, so names added earlier stay and each file must end in a newline,
// as the constructor's initial one does.
void NatMatrix::addName(const std::string &name, const std::string &ip) {
    for (auto &entry : m_ns) {
        const std::string path = entry.second->etcPath("hosts");
        writeFile(path, readFile(path) + ip + " " + name + "\n");
    }
}

// A nonzero status is not reported as a test failure here, unlike in cmd().
CommandResult NatMatrix::exec(Host host, const std::string &command) {
    return m_ns.at(host)->exec(command);
}

std::vector<std::string> NatMatrix::argvIn(Host host, const std::vector<std::string> &argv) const {
    std::vector<std::string> out = {"ip", "netns", "exec", ns(host)};
    out.insert(out.end(), argv.begin(), argv.end());
    // ip looks the program up on PATH only.
    if (argv.size() > 0) {
        // Index 4 is the program, right after "ip", "netns", "exec" and the namespace name. If no
        // path is found, the name stays as given.
        if (auto found = toolPath(argv[0]); !found.empty()) {
            out[4] = found;
        }
    }
    return out;
}

// Starts this test program again inside the namespace, with the variable env set to what, and
// parses its output into keys and values. env goes into the shell command unquoted, so it must be
// a plain variable name. A failing child is recorded as a test failure, but its output is still
// parsed.
std::map<std::string, std::string> NatMatrix::child(Host host, const std::string &env,
                                                    const std::string &what, CommandResult *raw) {
    auto r = exec(host, env + "=" + quote(what) + " " + quote(selfExe()));
    // Filled before the status check, so the caller has the full result for a failing child too.
    if (raw) {
        *raw = r;
    }
    EXPECT_EQ(r.status, 0) << what << ": " << r.output;
    return keyValues(r.output);
}

bool NatMatrix::build() {
    // veth pairs made inside the namespaces: the root namespace never sees them.
    auto veth = [&](Host a, const std::string &ia, Host b, const std::string &ib) {
        return cmd(a, "ip link add " + ia + " type veth peer name " + ib + " netns " + ns(b));
    };
    // With a shared LAN the two ports on natA are lanA and lanB, which keeps the name "lan" free
    // for the bridge that the counter rule matches on.
    bool ok = (m_shared_lan ? veth(Host::App, "eth0", Host::NatA, "lanA") &&
                                  veth(Host::Lan2, "eth0", Host::NatA, "lanB")
                            : veth(Host::App, "eth0", Host::NatA, "lan")) &&
              veth(Host::NatA, "wan", Host::Inet, "homeA") && veth(Host::NatB, "wan", Host::Inet, "homeB") &&
              veth(Host::NatB, "lan", Host::Nas, "eth0") && veth(Host::Open, "eth0", Host::Inet, "open") &&
              veth(Host::Stun, "eth0", Host::Inet, "stun");
    if (!ok) {
        return false;
    }
    for (auto &pr : m_ns) {
        if (!cmd(pr.first, "ip link set lo up")) {
            return false;
        }
    }
    std::string forward = "sysctl -qw net.ipv4.ip_forward=1";
    return cmd(Host::Inet,
               "ip link add br0 type bridge && ip link set br0 up && "
               "ip link set homeA master br0 && ip link set homeA up && "
               "ip link set homeB master br0 && ip link set homeB up && "
               "ip link set open master br0 && ip link set open up && "
               "ip addr add 203.0.113.254/24 dev br0 && ip addr add 198.51.100.254/24 dev stun && "
               "ip link set stun up && " +
                   forward) &&
           cmd(Host::App, "ip addr add 192.168.1.2/24 dev eth0 && ip link set eth0 up && "
                          "ip route add default via 192.168.1.1") &&
           (!m_shared_lan || cmd(Host::Lan2, "ip addr add 192.168.1.3/24 dev eth0 && ip link set eth0 up && "
                                             "ip route add default via 192.168.1.1")) &&
           // With a shared LAN, natA's "lan" is a bridge over both of its hosts.
           cmd(Host::NatA,
               std::string(
                   m_shared_lan
                       ? "ip link add lan type bridge && ip link set lanA master lan && "
                         "ip link set lanB master lan && ip link set lanA up && ip link set lanB up && "
                       : "") +
                   "ip addr add 192.168.1.1/24 dev lan && ip addr add 203.0.113.1/24 dev wan && "
                   "ip link set lan up && ip link set wan up && ip route add default via 203.0.113.254 && " +
                   forward) &&
           cmd(Host::NatB,
               "ip addr add 192.168.2.1/24 dev lan && ip addr add 203.0.113.2/24 dev wan && "
               "ip link set lan up && ip link set wan up && ip route add default via 203.0.113.254 && " +
                   forward) &&
           cmd(Host::Nas, "ip addr add 192.168.2.2/24 dev eth0 && ip link set eth0 up && "
                          "ip route add default via 192.168.2.1") &&
           cmd(Host::Open, "ip addr add 203.0.113.50/24 dev eth0 && ip link set eth0 up && "
                           "ip route add default via 203.0.113.254") &&
           cmd(Host::Stun, "ip addr add 198.51.100.1/24 dev eth0 && ip addr add 198.51.100.2/24 dev eth0 && "
                           "ip link set eth0 up && ip route add default via 198.51.100.254") &&
           setNat(Host::NatA, NatKind::PortRestricted) && setNat(Host::NatB, NatKind::PortRestricted);
}

// May be called again at any time after the links exist. The flush discards the previous kind,
// rules added by admitFrom() and the LAN counter's value; clearing conntrack afterwards keeps
// mappings made under the old kind from living on.
bool NatMatrix::setNat(Host nat, NatKind kind) {
    // Any router other than NatA is taken to be natB, so pass only those two. On a shared LAN the
    // unsolicited traffic goes to app, not to lan2.
    std::string lan = nat == Host::NatA ? kAppIp : kNasIp;
    std::string file = m_dir.file(std::string(hostName(nat)) + ".nft");
    writeFile(file,
              "flush ruleset\n" + recipe(kind, lan) +
                  "table ip lancount { chain fw { type filter hook forward priority -10; policy accept;\n"
                  "  iifname \"lan\" meta l4proto udp counter\n}\n}\n");
    // conntrack -F reports an empty table as success too.
    return cmd(nat, "nft -f " + quote(file) + " && { conntrack -F >/dev/null 2>&1; true; }");
}

// Needs NatKind::Restricted in force on that router, since other kinds have no filt table and nft
// then fails. The next setNat() removes the rule.
bool NatMatrix::admitFrom(Host nat, const std::string &ip) {
    // First in the restricted recipe's own filter, ahead of its drop.
    return cmd(nat, "nft insert rule ip filt in iifname wan meta l4proto udp ip saddr " + ip + " accept");
}

// With routed false, app gets an address but no default route. With routed true, app reaches stun
// through natA untranslated, as the NAT tables cover IPv4 only, so inet needs a route back to
// app's prefix. Call it once per matrix: ip fails when an address already exists. nodad makes the
// addresses usable at once.
bool NatMatrix::setIpv6(bool routed) {
    const std::string forward = "sysctl -qw net.ipv6.conf.all.forwarding=1";
    if (!cmd(Host::App, "ip -6 addr add fd00:1::2/64 dev eth0 nodad")) {
        return false;
    }
    if (!routed) {
        return true;
    }
    return cmd(Host::App, "ip -6 route add default via fd00:1::1") &&
           cmd(Host::NatA, "ip -6 addr add fd00:1::1/64 dev lan nodad && "
                           "ip -6 addr add fd00:203::1/64 dev wan nodad && "
                           "ip -6 route add default via fd00:203::fe && " +
                               forward) &&
           cmd(Host::Inet, "ip -6 addr add fd00:203::fe/64 dev br0 nodad && "
                           "ip -6 addr add fd00:198::fe/64 dev stun nodad && "
                           "ip -6 route add fd00:1::/64 via fd00:203::1 && " +
                               forward) &&
           cmd(Host::Stun, "ip -6 addr add fd00:198::1/64 dev eth0 nodad && "
                           "ip -6 route add default via fd00:198::fe");
}

// Drops packets whose TTL has run low by the time inet forwards them. From app to stun, natA takes
// one off and inet another before this chain, so a starting TTL of 5 is dropped and 6 passes.
bool NatMatrix::setDistance(bool on) {
    if (!on) {
        // The trailing true makes switching off succeed even when the table is not there.
        return cmd(Host::Inet, "nft delete table ip dist 2>/dev/null; true");
    }
    std::string file = m_dir.file("dist.nft");
    writeFile(file, "table ip dist { chain fw { type filter hook forward priority filter;\n"
                    "  ip ttl <= 3 counter drop\n}\n}\n");
    // Loading the file over an existing table would append a second rule, so the old table goes
    // first, and its count with it.
    return cmd(Host::Inet, "nft delete table ip dist 2>/dev/null; nft -f " + quote(file));
}

uint64_t NatMatrix::distanceDrops() {
    auto r = exec(Host::Inet, "nft list table ip dist 2>/dev/null");
    auto pos = r.output.find("packets ");
    // The counter prints as "packets 12 bytes 840"; skipping the 8 characters of "packets " leaves
    // stoull to read 12 and stop at the space. Without the table the result is 0.
    return pos == std::string::npos ? 0 : std::stoull(r.output.substr(pos + 8));
}

// Counts UDP that entered from the LAN to be forwarded since the last setNat(); packets addressed
// to the router itself do not pass the forward hook.
uint64_t NatMatrix::udpFromLan(Host nat) {
    auto r = exec(nat, "nft list table ip lancount 2>/dev/null");
    auto pos = r.output.find("packets ");
    return pos == std::string::npos ? 0 : std::stoull(r.output.substr(pos + 8));
}

// Linux keeps the network namespace per thread, and a socket stays in the one it was opened in, so
// call this before opening sockets.
bool NatMatrix::enterThread(Host host) const {
    return enterNetns(ns(host));
}

} // namespace testsupport
