/*
 * Writes timestamped, level-tagged lines to a size-limited log file and feeds FFmpeg's global log
 * into one such file. Text passed to write is filtered by level, has its URL queries masked and
 * its line breaks flattened, and only then takes the object's mutex to rotate, append and flush.
 * FFmpeg messages arrive through a process-wide callback that looks up the current target under a
 * separate route mutex. The target is held weakly, so routing never keeps a log alive.
 */
#include "VidoraLog.h"

#include <cstdarg>
#include <ctime>
#include <sys/stat.h>

extern "C" {
#include <libavutil/log.h>
}

namespace vidora {

namespace {

std::mutex g_routeMutex;
std::weak_ptr<VidoraLog> g_ffmpegLog;

const char *levelName(int level) {
    static const char *names[] = {"T", "D", "I", "W", "E"};
    return level >= 0 && level <= 4 ? names[level] : "?";
}

// FFmpeg's numbers grow with verbosity while ours grow with severity, so the tests run from most
// to least severe. Levels in between fall to the next band: AV_LOG_FATAL becomes Error and
// AV_LOG_VERBOSE becomes Debug.
int fromFfmpegLevel(int level) {
    if (level <= AV_LOG_ERROR) {
        return VidoraLog::Error;
    }
    if (level <= AV_LOG_WARNING) {
        return VidoraLog::Warn;
    }
    if (level <= AV_LOG_INFO) {
        return VidoraLog::Info;
    }
    if (level <= AV_LOG_DEBUG) {
        return VidoraLog::Debug;
    }
    return VidoraLog::Trace;
}

void ffmpegCallback(void *avcl, int level, const char *fmt, va_list args) {
    std::shared_ptr<VidoraLog> log;
    {
        // The route lock is held only to copy the pointer. The shared_ptr then keeps the log and
        // its file open through the write, even if its owner lets go meanwhile.
        std::lock_guard<std::mutex> lock(g_routeMutex);
        log = g_ffmpegLog.lock();
    }
    int ours = fromFfmpegLevel(level);
    if (!log || !log->enabled(ours)) {
        return;
    }
    char line[1024];
    int prefix = 1;
    va_list copy;
    va_copy(copy, args);
    av_log_format_line2(avcl, level, fmt, copy, line, sizeof(line), &prefix);
    va_end(copy);
    std::string text = std::string("ffmpeg: ") + line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    log->write(ours, text);
}

} // namespace

std::string maskUrlQueries(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        size_t scheme = text.find("://", i);
        if (scheme == std::string::npos) {
            out.append(text, i, std::string::npos);
            break;
        }
        size_t end = scheme + 3;
        while (end < text.size() && !isspace(static_cast<unsigned char>(text[end])) && text[end] != '\'' &&
               text[end] != '"' && text[end] != '?') {
            ++end;
        }
        out.append(text, i, end - i);
        i = end;
        if (i < text.size() && text[i] == '?') {
            out += "?***";
            while (i < text.size() && !isspace(static_cast<unsigned char>(text[i])) && text[i] != '\'' &&
                   text[i] != '"') {
                ++i;
            }
        }
    }
    return out;
}

// Never returns null: with an empty dir, level Off or a failed fopen the log has no file and write
// drops its lines. A maxSizeMb of zero or less means no size limit.
std::shared_ptr<VidoraLog> VidoraLog::open(const std::string &dir, const std::string &basename, int level,
                                           int maxSizeMb) {
    std::shared_ptr<VidoraLog> log(new VidoraLog());
    log->m_level = level;
    log->m_maxBytes = maxSizeMb > 0 ? int64_t(maxSizeMb) * 1024 * 1024 : 0;
    if (dir.empty() || level >= Off) {
        return log;
    }
    log->m_path = dir + "/" + (basename.empty() ? std::string("vidora") : basename) + ".log";
    log->m_file = fopen(log->m_path.c_str(), "ae");
    if (log->m_file) {
        struct stat st {};
        if (fstat(fileno(log->m_file), &st) == 0) {
            // Appending to an existing file counts what it already holds towards the limit.
            log->m_written = st.st_size;
        }
    }
    return log;
}

VidoraLog::~VidoraLog() {
    if (m_file) {
        fclose(m_file);
    }
}

void VidoraLog::write(int level, const std::string &text) {
    if (!enabled(level)) {
        return;
    }
    std::string masked = maskUrlQueries(text);
    for (char &c : masked) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm parts{};
    localtime_r(&ts.tv_sec, &parts);
    char stamp[64];
    snprintf(stamp, sizeof(stamp), "%04d-%02d-%02d %02d:%02d:%02d.%03ld", parts.tm_year + 1900,
             parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
             ts.tv_nsec / 1000000);
    std::string line = std::string("[") + stamp + "] [" + levelName(level) + "] " + masked + "\n";
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_file) {
        return;
    }
    // Checked before writing, so a file passes the limit only when a single line is longer than
    // the limit itself.
    if (m_maxBytes > 0 && m_written + int64_t(line.size()) > m_maxBytes) {
        rotate_l();
        if (!m_file) {
            return;
        }
    }
    fwrite(line.data(), 1, line.size(), m_file);
    fflush(m_file);
    m_written += int64_t(line.size());
}

// The caller holds m_mutex and m_file is open. The rename replaces an earlier ".1", so at most two
// files exist per log; if the reopen fails, m_file stays null and later writes are dropped.
void VidoraLog::rotate_l() {
    fclose(m_file);
    std::string old = m_path + ".1";
    rename(m_path.c_str(), old.c_str());
    m_file = fopen(m_path.c_str(), "we");
    m_written = 0;
}

void VidoraLog::routeFfmpeg(const std::shared_ptr<VidoraLog> &log) {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(ffmpegCallback); });
    std::lock_guard<std::mutex> lock(g_routeMutex);
    g_ffmpegLog = log;
}

void VidoraLog::unrouteFfmpeg(const VidoraLog *log) {
    std::lock_guard<std::mutex> lock(g_routeMutex);
    auto current = g_ffmpegLog.lock();
    // Clears the route only if it still points to this log, so closing an older player does not
    // cut off a newer one.
    if (current.get() == log) {
        g_ffmpegLog.reset();
    }
}

} // namespace vidora
