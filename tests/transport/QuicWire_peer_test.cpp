// Our client's Initial as Wireshark's dissector reads it: the TLS 1.3 suites
// and groups configured, ALPN "transport", no server name, and the QUIC
// transport parameters.
#include <gtest/gtest.h>

#include <unistd.h>

#include "ChildProcess.h"
#include "QuicTestPair.h"
#include "TestSupport.h"

using namespace quictest;
using namespace std::chrono_literals;

// The order of steps matters: the capture must be proven live before the pair starts, because the
// Client Hello goes out at the very beginning of the connection and would otherwise be missed.
TEST(QuicWire, InitialCarriesTheConfiguredHello) {
    // A capture on the loopback interface needs root.
    ZV_NEEDS_ROOT();
    if (!testsupport::haveTool("tshark", "tshark")) {
        return;
    }
    testsupport::TempDir dir;
    Pair pair;
    auto pcap = dir.file("initial.pcap");
    // The filter keeps only datagrams sent to the server's port, so the server's replies stay out
    // of the file. The capture is declared after the directory and the pair, and is therefore
    // destroyed before them.
    testsupport::ChildProcess capture(
        {"tshark", "-i", "lo", "-f", "udp dst port " + std::to_string(pair.serverPort()), "-w", pcap},
        dir.file("tshark.log"));
    ASSERT_TRUE(capture.waitForLog("Capturing on", 20s)) << capture.log();
    // The capture runs once a probe datagram shows up in its file.
    int probe = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(pair.serverPort());
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    auto size = [&] { return testsupport::readFile(pcap).size(); };
    // The file may already hold a capture header, so growth beyond this size, not a size above
    // zero, is the sign that a packet was recorded.
    size_t empty = size();
    bool live = testsupport::waitFor(
        [&] {
            // Sent again on each poll, since a datagram that leaves before the capture is live is
            // never recorded. It goes to the server's port because the filter passes nothing else.
            sendto(probe, "probe", 5, 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
            return size() > empty;
        },
        10s, 50ms);
    close(probe);
    ASSERT_TRUE(live) << capture.log();
    pair.start();
    ASSERT_TRUE(testsupport::waitFor([&] { return pair.clientEvents->connects == 1; }, 10s));
    // A finished handshake does not mean the packets have reached the file yet, so the file is
    // read again until a Client Hello (handshake type 1) can be found in it.
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            return testsupport::run("tshark -r " + pcap + " -Y tls.handshake.type==1 2>/dev/null")
                       .output.size() > 0;
        },
        10s, 50ms));
    capture.stop();
    // No key log is needed: Initial packets are protected with keys derived from the connection ID
    // they carry, so the dissector can decrypt them alone.
    auto text =
        testsupport::run("tshark -r " + pcap + " -Y tls.handshake.type==1 -V -O quic,tls 2>/dev/null").output;
    for (const char *want :
         {"Handshake Type: Client Hello", "TLS_AES_128_GCM_SHA256 (0x1301)",
          "TLS_AES_256_GCM_SHA384 (0x1302)", "TLS_CHACHA20_POLY1305_SHA256 (0x1303)",
          "Supported Group: secp256r1", "Supported Group: x25519", "Supported Group: secp384r1",
          "Supported Group: secp521r1", "ALPN Next Protocol: transport", "initial_max_data",
          "max_idle_timeout", "max_datagram_frame_size"}) {
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text.substr(0, 4000);
    }
    // These absence checks rely on the loop above having found the Client Hello; on empty text
    // they would pass for no reason.
    EXPECT_EQ(text.find("server_name"), std::string::npos);
    EXPECT_EQ(text.find("Cipher Suite: TLS_AES_128_CCM"), std::string::npos);
}
