#pragma once

#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "VidoraLog.h"
#include "vidora.h"

struct AVFormatContext;
struct AVCodecContext;
struct AVPacket;
struct AVFrame;

namespace vidora {

// What prepare hands to FFmpeg: the request options of one open.
struct OpenOptions {
    std::string url;
    std::string referer;
    std::string userAgent;
    std::string httpProxy;
    std::vector<std::string> headers;
    int timeoutMs = 15000;
    int probeSize = 1048576;
    bool reconnect = true;
    bool disableAudio = false;
    bool disableVideo = false;
};

// One track as the file describes it, with its texts owned here.
struct Track {
    int32_t index = -1;
    int32_t type = -1; // zvn_stream_type, or 3 and up for other kinds
    bool isDefault = false;
    bool attachedPicture = false;
    bool external = false;
    std::string externalUrl;
    std::string codecName;
    std::string language;
    std::string title;
    std::string description;
    int64_t bitrate = 0;
    int32_t width = 0, height = 0, rotation = 0, hdrType = 0;
    int32_t channels = 0, sampleRate = 0, sampleFormat = 0, frameSize = 0, profile = 0,
            bitsPerCodedSample = 0;
    int64_t channelLayout = 0;
    int32_t codecTag = 0;
    int32_t codecId = 0; // FFmpeg's codec id, which the subtitle codec event reports
    int32_t disposition = 0;
    int32_t displayWidth = 0, displayHeight = 0;
    double avgFps = 0;
    int64_t durationMs = 0;

    zvn_track_info record(bool selected) const;
    zvn_stream_meta meta(int64_t seekedMs) const;
};

// An opened source: demuxer and the decoders of the selected streams. Used by
// one thread at a time (prepare, then the playback thread).
class Media {
public:
    ~Media();

    // Opens and probes; on failure returns null and sets error (a ZVN_ERROR_*
    // code) and text. interrupted() is polled by every blocking step.
    static std::unique_ptr<Media> open(const OpenOptions &options, const std::shared_ptr<VidoraLog> &log,
                                       std::function<bool()> interrupted, int32_t &error, std::string &text);

    int64_t durationMs() const { return m_durationMs; }
    const std::vector<Track> &tracks() const { return m_tracks; }
    int selected(int type) const { return type >= 0 && type < 3 ? m_selected[type] : -1; }
    int64_t totalBitrate() const;

    // Opens the decoder of another stream of the same kind; false when the
    // index is not such a stream or its decoder cannot be opened.
    bool select(int type, int index, int32_t &error);

    // Reads and decodes one packet. Returns 1 with *ptsMs of the packet, 0 at
    // the end, or a negative ZVN_ERROR_* code negated. Video frames decoded
    // are appended to frames (their times in ms).
    int readOne(int64_t &ptsMs, std::vector<int64_t> &frames);
    // Bytes of the packets read so far.
    int64_t bytesRead() const { return m_bytesRead; }

    // Text cues of the selected subtitle stream read so far, in ms; taken by
    // the caller.
    struct Cue {
        int64_t startMs, endMs;
        std::string text;
    };
    std::vector<Cue> takeCues() { return std::exchange(m_cues, {}); }

    // Where the decoded video's size changes: the first frame of each new
    // size, by its time in ms; taken by the caller.
    struct SizeChange {
        int64_t atMs;
        int32_t width, height;
    };
    std::vector<SizeChange> takeSizeChanges() { return std::exchange(m_sizeChanges, {}); }

    // Repositions to the keyframe at or before targetMs (accurate: decodes on
    // to the target). Returns where playback resumes.
    int64_t seek(int64_t targetMs, bool accurate, int64_t accurateMaxMs, std::vector<int64_t> &frames,
                 int64_t &bufferedMs, bool &eof);

private:
    Media() = default;
    int64_t msOf(int64_t pts, int stream) const;
    bool openDecoder(int type, int index, int32_t &error, std::string &text);
    void decode(AVCodecContext *ctx, AVPacket *pkt, int stream, std::vector<int64_t> *frames,
                int64_t *firstAtOrAfter, int64_t target);

    AVFormatContext *m_fmt = nullptr;
    AVCodecContext *m_dec[2] = {nullptr, nullptr}; // video, audio
    int m_selected[3] = {-1, -1, -1};
    AVPacket *m_pkt = nullptr;
    AVFrame *m_frame = nullptr;
    int64_t m_durationMs = 0;
    int64_t m_startMs = 0;
    std::vector<Track> m_tracks;
    std::shared_ptr<VidoraLog> m_log;
    int m_decodeErrors = 0;
    int64_t m_bytesRead = 0;
    std::vector<Cue> m_cues;
    std::vector<SizeChange> m_sizeChanges;
    int32_t m_frameWidth = 0, m_frameHeight = 0;
    std::function<bool()> m_interrupted; // polled by FFmpeg for as long as the demuxer lives
};

// Probes an external subtitle file or URL: true with its codec name (and,
// when asked, its text cues).
bool probeSubtitle(const OpenOptions &options, int (*interrupted)(void *), void *opaque, std::string &codec,
                   std::vector<Media::Cue> *cues = nullptr);

} // namespace vidora
