/*
 * Appends formatted records to the file at m_path, opening it on the first write; open, close and
 * size are the virtual steps a derived channel builds on.
 */
#include "FileChannelBase.h"

#include <stdexcept>

#include "Util/File.h"

namespace toolkit {

FileChannelBase::FileChannelBase(const std::string &name, const std::string &path, int level)
    : LogChannel(name, level), m_path(path) {}

FileChannelBase::~FileChannelBase() {
    close();
}

void FileChannelBase::write(const Logger &logger, const LogContextPtr &ctx) {
    if (ctx->m_level < m_level) {
        return;
    }
    if (!m_fstream.is_open()) {
        open();
    }
    format(logger, m_fstream, ctx, false, true);
}

bool FileChannelBase::open() {
    if (m_path.empty()) {
        throw std::runtime_error("Log file path must be set");
    }
    // std::ofstream::open fails on a stream that is still open.
    close();
    File::create_path(m_path, 0);
    // Binary keeps the bytes exactly as formatted; other processes may read
    // and write the file while it is open.
    m_fstream.open(m_path, std::ios::out | std::ios::app | std::ios::binary);
    return m_fstream.is_open();
}

void FileChannelBase::close() {
    if (m_fstream.is_open()) {
        m_fstream.close();
    }
    // Drops the error state that a failed open or write left on the stream.
    m_fstream.clear();
}

int64_t FileChannelBase::size() {
    m_fstream.flush();
    // Gives -1 when the stream has failed.
    return static_cast<int64_t>(m_fstream.tellp());
}

} // namespace toolkit
