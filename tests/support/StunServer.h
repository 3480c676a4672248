// A STUN server for tests: coturn ("turnserver --stun-only", RFC 5780, two
// ports per address) or stund (RFC 3489), on the given addresses, in the
// root namespace or inside a named network namespace. Ready once the
// server's own process holds every address and port; stopped with the
// object.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "TestSupport.h"

namespace testsupport {

class StunServer {
public:
    enum class Kind { Coturn, Stund };

    // Answers on port and port + 1 of each address (stund needs exactly
    // two addresses, coturn one or two; with one it answers on port only
    // and names no other address). Port 0: a free pair (port() tells which),
    // another one when a different process takes it first. Throws
    // std::runtime_error with the server's log when it does not come up.
    StunServer(Kind kind, const std::vector<std::string> &addresses, int port, const std::string &netns = "");
    ~StunServer();
    StunServer(const StunServer &) = delete;
    StunServer &operator=(const StunServer &) = delete;

    int port() const { return m_port; }
    const std::string &address() const { return m_addresses.at(0); }
    std::string log() const { return m_process->log(); }
    static const char *name(Kind kind) { return kind == Kind::Coturn ? "coturn" : "stund"; }
    // A UDP port p on 127.0.0.1 and 127.0.0.2 with p and p + 1 free.
    static int freePortPair();

private:
    enum class Outcome { Ready, Taken, Failed };
    Outcome start(Kind kind, const std::string &netns, std::string &why);

    TempDir m_dir;
    std::vector<std::string> m_addresses;
    int m_port;
    std::unique_ptr<ChildProcess> m_process;
};

} // namespace testsupport
