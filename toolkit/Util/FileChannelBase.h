// A toolkit log channel that writes to one file.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

#include "Util/Logger.h"

namespace toolkit {

class FileChannelBase : public LogChannel {
public:
    FileChannelBase(const std::string &name = "FileChannelBase", const std::string &path = "",
                    int level = LTrace);
    ~FileChannelBase() override;

    // Writes a toolkit record, without colour, opening the file first if needed.
    void write(const Logger &logger, const LogContextPtr &ctx) override;

    void setPath(const std::string &path) { m_path = path; }
    const std::string &path() const { return m_path; }

protected:
    // Closes the current file, creates the folders of the path and opens the
    // file for appending. Throws std::runtime_error when no path is set.
    virtual bool open();
    virtual void close();
    // Flushes and returns the write position, i.e. the file's size.
    virtual int64_t size();

    std::string m_path;
    std::ofstream m_fstream;
};

} // namespace toolkit
