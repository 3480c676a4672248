/*
 * Opens the relay-tunnel library on demand, fills a table with the addresses of its functions, and
 * runs its start-up and stop through that table. load() tries the candidates of searchPaths() in
 * order, and open_l() accepts one only when every function in the table resolves. The loaded flag
 * is raised after the table is complete, which lets start(), stop() and version() read the table
 * without the mutex.
 */
#include "pgp2p/PgTunnelLibrary.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>

#include "Util/SpdLogStream.h"
#include "pgp2p/PgTunnelConfig.h"

namespace ZVN {

namespace {

// Handed to the start call, which wants a notification function.
void ignoreStartNotice(unsigned int, const char *) {}

// The text the library wrote into a buffer of size bytes, which it may have
// filled to the end without a terminating zero.
std::string bufferText(const char *buffer, size_t size) {
    return std::string(buffer, strnlen(buffer, size));
}

template <typename T> bool bind(void *handle, const char *name, T &slot) {
    slot = reinterpret_cast<T>(dlsym(handle, name));
    return slot != nullptr;
}

} // namespace

PgTunnelLibrary &PgTunnelLibrary::Instance() {
    // Never destroyed: the library's threads may call back while statics end.
    static PgTunnelLibrary *instance = new PgTunnelLibrary();
    return *instance;
}

std::vector<std::string> PgTunnelLibrary::searchPaths() {
    const char *env = std::getenv(kPathVariable);
    // A non-empty variable replaces the whole search: if that file fails to open, the other places
    // are not tried. An empty one counts as unset.
    if (env && *env) {
        return {env};
    }
    std::vector<std::string> paths;
    Dl_info info{};
    // dladdr maps the address of a function in this module back to the module's file, so
    // /opt/app/libzvagentsdk.so yields the candidate /opt/app/libpgDllTunnel.so.
    if (dladdr(reinterpret_cast<void *>(&ignoreStartNotice), &info) != 0 && info.dli_fname) {
        // The main program's name may be relative to the working folder.
        std::string module = info.dli_fname;
        if (!module.empty() && module[0] != '/') {
            char resolved[PATH_MAX];
            if (realpath(module.c_str(), resolved)) {
                module = resolved;
            }
        }
        const size_t slash = module.rfind('/');
        if (slash != std::string::npos) {
            paths.push_back(module.substr(0, slash + 1) + kFileName);
        }
    }
    paths.push_back(kFileName);
    return paths;
}

bool PgTunnelLibrary::load() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (loaded()) {
        return true;
    }
    const auto paths = searchPaths();
    for (size_t i = 0; i < paths.size(); ++i) {
        // A failed open is logged for the last candidate only: of two, i = 0 gives 1 < 2 and stays
        // quiet, i = 1 gives 2 < 2 and reports. A library that opens but lacks a function is
        // logged in either case.
        if (open_l(paths[i], i + 1 < paths.size())) {
            return true;
        }
    }
    return false;
}

bool PgTunnelLibrary::load(const std::string &path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return loaded() || open_l(path, false);
}

bool PgTunnelLibrary::open_l(const std::string &path, bool quietWhenAbsent) {
    // RTLD_NOW makes unresolved symbols fail here instead of at a later call; RTLD_LOCAL keeps the
    // library's symbols from serving other libraries.
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        if (!quietWhenAbsent) {
            const char *error = dlerror();
            ErrorL << "relay-tunnel library not loaded: " << (error ? error : path.c_str());
        }
        return false;
    }
    // Filled locally, so a failure halfway leaves m_functions as it was.
    Functions f;
    const char *missing = nullptr;
    auto need = [&](const char *name, auto &slot) {
        if (!missing && !bind(handle, name, slot)) {
            missing = name;
        }
    };
    need("pgTunnelEventProcSet", f.eventProcSet);
    need("pgTunnelSetCfgParam", f.setCfgParam);
    need("pgTunnelSysInfo", f.sysInfo);
    need("pgTunnelStart", f.start);
    need("pgTunnelVersionGet", f.versionGet);
    need("pgTunnelStop", f.stop);
    need("pgTunnelPeerAuthSet", f.peerAuthSet);
    need("pgTunnelConnectAdd", f.connectAdd);
    need("pgTunnelConnectDelete", f.connectDelete);
    need("pgTunnelReconnect", f.reconnect);
    need("pgTunnelPeerInfoGet", f.peerInfoGet);
    if (missing) {
        ErrorL << "relay-tunnel library " << path << " lacks the function " << missing;
        dlclose(handle);
        return false;
    }
    // The table is written before the release store, so a thread that reads true through the
    // acquire load in loaded() sees every pointer.
    m_functions = f;
    m_loaded.store(true, std::memory_order_release);
    InfoL << "relay-tunnel library loaded: " << path;
    return true;
}

bool PgTunnelLibrary::start(::TfnTunnelEventProc proc, const std::string &cfg, const std::string &devId) {
    if (!load()) {
        ErrorL << "PgHttpProxyService initSdk: no relay-tunnel library";
        return false;
    }
    const Functions &f = m_functions;
    f.eventProcSet(proc);

    const std::string shown = configForLog(cfg);
    PrintI("PgHttpProxyService cfg:%s", shown.c_str());
    if (cfg.empty()) {
        return false;
    }
    int result = f.setCfgParam(cfg.c_str());
    if (result != 0) {
        PrintE("pgTunnelSetCfgParam: iErr=%d cfg=%s\n", result, shown.c_str());
        return false;
    }

    char buffer[PG_TUNNEL_SYSINFO_SIZE] = {0};
    std::string sysInfo;
    // A failure here does not end the start-up: the text falls back to a lone DevID item for the
    // replacement below to fill.
    result = f.sysInfo("", buffer, sizeof(buffer));
    if (result != 0) {
        PrintE("pgTunnelSysInfo: iErr=%d szSysInfo=%s\n", result, bufferText(buffer, sizeof(buffer)).c_str());
        sysInfo = "(DevID){}";
    } else {
        sysInfo = bufferText(buffer, sizeof(buffer));
    }
    // Braces delimit values in this text, so a bracket inside devId could end its item early.
    if (!isPlainConfigValue(devId)) {
        ErrorL << "PgHttpProxyService initSdk: the value of DevID holds a bracket";
        return false;
    }
    sysInfo = ReplaceConfig(sysInfo, "DevID", devId);

    result = f.start("", sysInfo.c_str(), 0, ignoreStartNotice);
    const bool started = result == 0;
    if (started) {
        PrintI("pgTunnelStart true sysInfo=%s", sysInfo.c_str());
    } else {
        PrintE("pgTunnelStart 失败 ret:%d sysInfo=%s\n", result, sysInfo.c_str());
    }
    WarnL << "PG Version: " << version();
    return started;
}

void PgTunnelLibrary::stop() {
    // The pointers are null until a load succeeds. The library stays open after its stop, so
    // start() can be called again.
    if (loaded()) {
        m_functions.stop();
    }
}

std::string PgTunnelLibrary::version() {
    if (!loaded()) {
        return std::string();
    }
    char buffer[PG_TUNNEL_VERSION_SIZE] = {0};
    // The call passes no size, so the buffer's constant must cover whatever the library writes.
    m_functions.versionGet(buffer);
    return bufferText(buffer, sizeof(buffer));
}

} // namespace ZVN
