// The relay-tunnel library (libpgDllTunnel.so), loaded at run time.
//
// The SDK never links the library: load() opens it with dlopen and binds its
// functions by name, so a machine without it still runs the other links.
// Where it is looked for, in order: the file named by the environment
// variable ZV_PGTUNNEL_LIBRARY when that is set; libpgDllTunnel.so beside the
// module that holds this code (libzvagentsdk.so, or a program linking the SDK
// statically); the dynamic loader's search path.
//
// Thread-safety: load() may be called from any thread; once it has succeeded
// the functions never change and the library is never unloaded, so they may
// be read without a lock.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "pgDllTunnel.h"

namespace ZVN {

class PgTunnelLibrary {
public:
    static constexpr const char *kFileName = "libpgDllTunnel.so";
    static constexpr const char *kPathVariable = "ZV_PGTUNNEL_LIBRARY";

    struct Functions {
        decltype(&::pgTunnelEventProcSet) eventProcSet = nullptr;
        decltype(&::pgTunnelSetCfgParam) setCfgParam = nullptr;
        decltype(&::pgTunnelSysInfo) sysInfo = nullptr;
        decltype(&::pgTunnelStart) start = nullptr;
        decltype(&::pgTunnelVersionGet) versionGet = nullptr;
        decltype(&::pgTunnelStop) stop = nullptr;
        decltype(&::pgTunnelPeerAuthSet) peerAuthSet = nullptr;
        decltype(&::pgTunnelConnectAdd) connectAdd = nullptr;
        decltype(&::pgTunnelConnectDelete) connectDelete = nullptr;
        decltype(&::pgTunnelReconnect) reconnect = nullptr;
        decltype(&::pgTunnelPeerInfoGet) peerInfoGet = nullptr;
    };

    // The instance the SDK uses.
    static PgTunnelLibrary &Instance();

    PgTunnelLibrary() = default;
    PgTunnelLibrary(const PgTunnelLibrary &) = delete;
    PgTunnelLibrary &operator=(const PgTunnelLibrary &) = delete;

    // The candidates of the search above, first to last.
    static std::vector<std::string> searchPaths();

    // Opens the library once: true when it and every function were found.
    // A failure is logged (which file, which function) and leaves nothing
    // open; the next call tries again.
    bool load();
    // The same with one given file (tests).
    bool load(const std::string &path);

    bool loaded() const { return m_loaded.load(std::memory_order_acquire); }
    // Valid once loaded() is true.
    const Functions &functions() const { return m_functions; }

    // The library's start-up: registers proc for the library's events, sets
    // the configuration text cfg, reads the system information, names this
    // device devId in it, and starts the library. True when the library
    // started. Loads the library first; every failure is logged. An empty cfg
    // (no template, or a refused value) returns false once proc is set.
    bool start(::TfnTunnelEventProc proc, const std::string &cfg, const std::string &devId);
    // The library's stop; nothing when it is not loaded.
    void stop();
    // The library's version text; empty when it is not loaded.
    std::string version();

private:
    bool open_l(const std::string &path, bool quietWhenAbsent);

    std::mutex m_mutex;
    std::atomic<bool> m_loaded{false};
    Functions m_functions;
};

} // namespace ZVN
