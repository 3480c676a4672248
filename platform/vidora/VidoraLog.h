#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace vidora {

// One player's log file, <dir>/<basename>.log, kept under maxSize megabytes by
// moving a full file to <basename>.log.1. Safe to call from any thread.
class VidoraLog {
public:
    enum Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

    static std::shared_ptr<VidoraLog> open(const std::string &dir, const std::string &basename, int level,
                                           int maxSizeMb);
    ~VidoraLog();

    bool enabled(int level) const { return level >= m_level && m_level < Off; }
    void write(int level, const std::string &text);
    int level() const { return m_level; }
    const std::string &path() const { return m_path; }

    // FFmpeg's log goes to the log of the player created last.
    static void routeFfmpeg(const std::shared_ptr<VidoraLog> &log);
    static void unrouteFfmpeg(const VidoraLog *log);

private:
    VidoraLog() = default;
    void rotate_l();

    std::mutex m_mutex;
    FILE *m_file = nullptr;
    std::string m_path;
    int m_level = Info;
    int64_t m_maxBytes = 0;
    int64_t m_written = 0;
};

// Replaces the query of every URL in text by "?***" (tokens, keys and
// signatures travel there).
std::string maskUrlQueries(const std::string &text);

} // namespace vidora
