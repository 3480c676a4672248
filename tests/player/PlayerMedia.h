/*
 * Runs ffmpeg once to build five small media files and a subtitle file in a temporary folder, and
 * hands out their paths to the tests. The first call of get() does all the work in the
 * constructor, and later calls share the same folder. clip.mp4 comes first because the rotated and
 * truncated files are made from it. A fixture checks ok() before it uses path(), which only joins
 * names and does not look for the file.
 */
#pragma once

// Test media made with the ffmpeg tool, once per test program, small and short.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "TestSupport.h"

namespace playertest {

class PlayerMedia {
public:
    // Made on first use; the folder goes when the test program ends.
    static PlayerMedia &get() {
        static PlayerMedia m;
        return m;
    }
    std::string path(const std::string &name) const { return m_dir->file(name); }
    bool ok() const { return m_ok; }

    // ffprobe's duration of a file, in ms.
    static int64_t probeDurationMs(const std::string &file) {
        auto r =
            testsupport::run("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + file + "'");
        // Adding 0.5 before the cast rounds to the nearest millisecond: 3.0237 s gives 3024.2 and
        // so 3024. A failed ffprobe gives -1.
        return r.status == 0 ? int64_t(std::stod(r.output) * 1000 + 0.5) : -1;
    }

private:
    PlayerMedia() : m_dir(std::make_unique<testsupport::TempDir>("zvplayer")) {
        if (!testsupport::haveTool("ffmpeg", "ffmpeg")) {
            // m_ok stays false here, so fixtures that assert ok() stop in their SetUp.
            return;
        }
        const std::string f = "ffmpeg -hide_banner -v error -y ";
        const std::string av = "-f lavfi -i testsrc=size=160x120:rate=25:duration=3 -f lavfi -i "
                               "sine=frequency=440:duration=3 ";
        testsupport::writeFile(path("subs.srt"), "1\n00:00:00,500 --> 00:00:02,000\nhello\n\n");
        const std::string commands[] = {
            f + av + "-c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p -c:a aac -shortest " +
                path("clip.mp4"),
            f + "-i " + path("clip.mp4") + " -c copy -metadata:s:v:0 rotate=90 " + path("rotated.mp4"),
            f + av + "-f lavfi -i sine=frequency=880:duration=3 -i " + path("subs.srt") +
                " -map 0 -map 1 -map 2 -map 3 -c:v libx264 -preset ultrafast -g 25 -c:a aac -c:s ass"
                " -metadata:s:a:0 language=eng -metadata:s:a:1 language=fra -shortest " +
                path("tracks.mkv"),
            "head -c 20000 " + path("clip.mp4") + " > " + path("truncated.mp4"),
            "head -c 50000 /dev/urandom > " + path("junk.mp4"),
        };
        for (const std::string &c : commands) {
            auto r = testsupport::run(c);
            // The first failed command ends the run, as later ones may need its file.
            if (r.status != 0) {
                ADD_FAILURE() << "could not make test media: " << c;
                return;
            }
        }
        m_ok = true;
    }
    std::unique_ptr<testsupport::TempDir> m_dir;
    bool m_ok = false;
};

} // namespace playertest
