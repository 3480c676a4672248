/*
 * Opens a media source through FFmpeg, describes its streams as tracks, and reads, decodes and
 * seeks in it, yielding frame times and subtitle cues rather than pictures or sound. Media::open
 * builds the request options, probes, fills the track list and opens the decoders; afterwards
 * readOne and seek pull packets from the same demuxer and pass them to decode. Both share one
 * packet, one frame and the selection arrays, so calls must not overlap. Times handed out by Media
 * are milliseconds counted from the source's start time, converted by msOf. A separate probe
 * function opens external subtitles with the same request options but its own demuxer.
 */
#include "VidoraMedia.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/error.h>
}

#include "VidoraControl.h"

namespace vidora {

namespace {

bool isNetworkUrl(const std::string &url) {
    return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
}

// file:// URLs and plain paths become FFmpeg file URLs, so a colon in a file
// name is never taken for a protocol.
std::string ffmpegUrl(const std::string &url) {
    if (isNetworkUrl(url)) {
        return url;
    }
    std::string path = url;
    if (path.rfind("file://", 0) == 0) {
        path = path.substr(7);
        if (path.rfind("localhost/", 0) == 0) {
            // Drops the nine letters of "localhost" and keeps the slash, so the path stays
            // absolute.
            path = path.substr(9);
        }
        std::string decoded;
        for (size_t i = 0; i < path.size(); ++i) {
            // Decodes an escape only when two hex digits follow, as in "%20" for a space; any
            // other percent sign is kept as it stands. The bound i + 2 < size still accepts an
            // escape that ends the path.
            if (path[i] == '%' && i + 2 < path.size() && isxdigit(static_cast<unsigned char>(path[i + 1])) &&
                isxdigit(static_cast<unsigned char>(path[i + 2]))) {
                decoded += char(std::stoi(path.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                decoded += path[i];
            }
        }
        path = decoded;
    }
    return "file:" + path;
}

// Turns an FFmpeg error into a ZVN_ERROR_* code. HTTP failures are added to the
// ZVN_ERROR_NETWORK_HTTP base, so a 404 gives base + 404, while FFmpeg's grouped codes give 499
// for other 4xx answers and 500 for any server error. The network flag decides only the cases that
// mean different things for a file and a URL. AVERROR_EXIT has no case here, so callers handle an
// interrupted call first.
int32_t mapOpenError(int r, bool network) {
    switch (r) {
    case AVERROR_HTTP_BAD_REQUEST:
        return ZVN_ERROR_NETWORK_HTTP + 400;
    case AVERROR_HTTP_UNAUTHORIZED:
        return ZVN_ERROR_NETWORK_HTTP + 401;
    case AVERROR_HTTP_FORBIDDEN:
        return ZVN_ERROR_NETWORK_HTTP + 403;
    case AVERROR_HTTP_NOT_FOUND:
        return ZVN_ERROR_NETWORK_HTTP + 404;
    case AVERROR_HTTP_OTHER_4XX:
        return ZVN_ERROR_NETWORK_HTTP + 499;
    case AVERROR_HTTP_SERVER_ERROR:
        return ZVN_ERROR_NETWORK_HTTP + 500;
    case AVERROR(ECONNREFUSED):
        return ZVN_ERROR_NETWORK_REFUSED;
    case AVERROR(ETIMEDOUT):
        return ZVN_ERROR_NETWORK_TIMEOUT;
    case AVERROR(ENOENT):
        return network ? ZVN_ERROR_NETWORK_OTHER : ZVN_ERROR_SOURCE_NOT_FOUND;
    case AVERROR_INVALIDDATA:
    case AVERROR_DEMUXER_NOT_FOUND:
    case AVERROR_EOF:
        return ZVN_ERROR_DEMUX_INVALID;
    case AVERROR_PROTOCOL_NOT_FOUND:
        return ZVN_ERROR_SOURCE_OPEN;
    default:
        return network ? ZVN_ERROR_NETWORK_OTHER : ZVN_ERROR_SOURCE_OPEN;
    }
}

std::string errorText(int r) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(r, buf, sizeof(buf));
    return buf;
}

std::string tag(AVDictionary *dict, const char *key) {
    AVDictionaryEntry *e = av_dict_get(dict, key, nullptr, 0);
    return e && e->value ? e->value : "";
}

// Builds the option dictionary for avformat_open_input. The caller owns it and must free it after
// the open, which leaves in it the entries FFmpeg did not consume.
AVDictionary *requestOptions(const OpenOptions &o) {
    AVDictionary *d = nullptr;
    if (isNetworkUrl(o.url)) {
        if (!o.userAgent.empty()) {
            av_dict_set(&d, "user_agent", o.userAgent.c_str(), 0);
        }
        if (!o.referer.empty()) {
            av_dict_set(&d, "referer", o.referer.c_str(), 0);
        }
        std::string headers;
        for (const std::string &h : o.headers) {
            // A line break would start a header of the caller's choosing.
            if (h.find_first_of("\r\n") == std::string::npos && !h.empty()) {
                headers += h + "\r\n";
            }
        }
        if (!headers.empty()) {
            av_dict_set(&d, "headers", headers.c_str(), 0);
        }
        if (!o.httpProxy.empty()) {
            av_dict_set(&d, "http_proxy", o.httpProxy.c_str(), 0);
        }
        av_dict_set(&d, "reconnect", o.reconnect ? "1" : "0", 0);
        if (o.timeoutMs > 0) {
            // FFmpeg takes these timeouts in microseconds: 15000 ms becomes 15000000. The widening
            // to 64 bits comes before the multiplication, which would overflow an int from about
            // 2147484 ms on. Without a positive timeout both options are left at FFmpeg's
            // defaults.
            std::string us = std::to_string(int64_t(o.timeoutMs) * 1000);
            av_dict_set(&d, "rw_timeout", us.c_str(), 0);
            av_dict_set(&d, "timeout", us.c_str(), 0);
        }
        // The whitelist also holds for what the source refers to, so a playlist fetched over the
        // network cannot make FFmpeg open a local file.
        av_dict_set(&d, "protocol_whitelist", "http,https,tcp,tls,crypto", 0);
        // FFmpeg trusts any certificate unless told to verify; SSL_CERT_FILE
        // names another trust store, as for the rest of the system.
        av_dict_set(&d, "tls_verify", "1", 0);
        if (const char *caFile = getenv("SSL_CERT_FILE"); caFile && *caFile) {
            av_dict_set(&d, "ca_file", caFile, 0);
        }
    } else {
        // A local source may reach only other local files; a playlist on disk that names network
        // segments will not load them.
        av_dict_set(&d, "protocol_whitelist", "file", 0);
    }
    // 32 is the smallest value FFmpeg accepts for probesize; anything lower leaves its default in
    // place.
    if (o.probeSize >= 32) {
        av_dict_set(&d, "probesize", std::to_string(o.probeSize).c_str(), 0);
    }
    return d;
}

// Returns the display rotation in whole degrees from 0 to 359, or 0 when the stream has no matrix
// or its matrix gives no angle. FFmpeg reports angles from -180 to 180, so -90 comes back as 270.
int32_t rotationOf(const AVStream *st) {
    const uint8_t *matrix = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
    if (!matrix) {
        return 0;
    }
    double angle = av_display_rotation_get(reinterpret_cast<const int32_t *>(matrix));
    if (std::isnan(angle)) {
        return 0;
    }
    int r = int(std::lround(angle)) % 360;
    return r < 0 ? r + 360 : r;
}

} // namespace

// The text pointers in the record borrow this Track's strings. They hold only while the Track
// lives and its strings are unchanged, so a caller that keeps the record longer must copy the
// texts.
zvn_track_info Track::record(bool selected) const {
    zvn_track_info t{};
    t.stream_index = index;
    t.selected = selected;
    t.is_default = isDefault;
    t.track_type = type;
    t.attached_picture = attachedPicture;
    t.description = description.c_str();
    t.bitrate = bitrate;
    t.codec_name = codecName.c_str();
    t.language = language.c_str();
    t.title = title.c_str();
    t.bandwidth = int32_t(bitrate);
    t.width = width;
    t.height = height;
    t.hdr_type = hdrType;
    t.channels = channels;
    t.sample_rate = sampleRate;
    t.sample_format = sampleFormat;
    t.external_subtitle = external;
    t.external_subtitle_url = externalUrl.c_str();
    return t;
}

// As with record, the title, language and description pointers borrow this Track's strings.
zvn_stream_meta Track::meta(int64_t seekedMs) const {
    zvn_stream_meta m{};
    m.duration = durationMs;
    m.type = type;
    m.codec_tag = codecTag;
    m.index = index;
    m.title = title.c_str();
    m.language = language.c_str();
    m.seeked_time = seekedMs;
    m.disposition = disposition;
    m.bitrate = bitrate;
    m.channels = channels;
    m.channel_layout = channelLayout;
    m.sample_rate = sampleRate;
    m.frame_size = frameSize;
    m.profile = profile;
    m.bits_per_coded_sample = bitsPerCodedSample;
    m.width = width;
    m.height = height;
    m.rotate = rotation;
    m.display_width = displayWidth;
    m.display_height = displayHeight;
    m.avg_fps = avgFps;
    m.bandwidth = bitrate;
    m.description = description.c_str();
    return m;
}

// Also runs for a half-built object when open fails, so each member may still be null. A failed
// avformat_open_input has already freed the context and set m_fmt to null.
Media::~Media() {
    for (AVCodecContext *&c : m_dec) {
        avcodec_free_context(&c);
    }
    av_packet_free(&m_pkt);
    av_frame_free(&m_frame);
    if (m_fmt) {
        avformat_close_input(&m_fmt);
    }
}

int64_t Media::totalBitrate() const {
    return m_fmt ? m_fmt->bit_rate : 0;
}

// The text of one text-subtitle packet; an ASS event's text follows its
// eighth comma.
static std::string cueText(AVFormatContext *fmt, int stream, const AVPacket *pkt) {
    std::string text(reinterpret_cast<const char *>(pkt->data), size_t(pkt->size));
    if (fmt->streams[stream]->codecpar->codec_id == AV_CODEC_ID_ASS) {
        size_t at = 0;
        int commas = 0;
        // Stops at the eighth comma, so commas in the spoken text survive:
        // "0,0,Default,,0,0,0,,Hi, you" gives "Hi, you". With fewer than eight commas the packet
        // is no full event and the result is empty.
        for (size_t i = 0; i < text.size() && commas < 8; ++i) {
            if (text[i] == ',') {
                ++commas;
                at = i + 1;
            }
        }
        text = commas == 8 ? text.substr(at) : std::string();
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '\0')) {
        text.pop_back();
    }
    return text;
}

// Reads every packet of one subtitle stream as cues (external files are small).
static void readTextCues(AVFormatContext *fmt, int stream, std::vector<Media::Cue> &cues) {
    AVPacket *pkt = av_packet_alloc();
    const AVRational ms{1, 1000};
    const AVRational tb = fmt->streams[stream]->time_base;
    while (pkt && av_read_frame(fmt, pkt) >= 0) {
        // Packets without data or without a start time cannot be placed as cues and are passed
        // over. Times here come straight from the file's time stamps, without the start offset
        // that msOf subtracts.
        if (pkt->stream_index == stream && pkt->size > 0 && pkt->pts != AV_NOPTS_VALUE) {
            int64_t start = av_rescale_q(pkt->pts, tb, ms);
            cues.push_back(
                Media::Cue{start, start + av_rescale_q(pkt->duration, tb, ms), cueText(fmt, stream, pkt)});
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
}

// Converts a stream time stamp to milliseconds from the start of the source. With a time base of
// 1/90000 and m_startMs 1400, pts 180000 is 2000 ms and gives 600. An absent time stamp gives -1,
// and one that lies before the start also comes out negative.
int64_t Media::msOf(int64_t pts, int stream) const {
    if (pts == AV_NOPTS_VALUE) {
        return -1;
    }
    return av_rescale_q(pts, m_fmt->streams[stream]->time_base, AVRational{1, 1000}) - m_startMs;
}

std::unique_ptr<Media> Media::open(const OpenOptions &options, const std::shared_ptr<VidoraLog> &log,
                                   std::function<bool()> interrupted, int32_t &error, std::string &text) {
    std::unique_ptr<Media> md(new Media());
    md->m_log = log;
    md->m_interrupted = std::move(interrupted);
    bool network = isNetworkUrl(options.url);
    md->m_fmt = avformat_alloc_context();
    md->m_fmt->interrupt_callback.callback = [](void *opaque) {
        return static_cast<Media *>(opaque)->m_interrupted() ? 1 : 0;
    };
    // The callback gets the object's raw address. Moving the unique_ptr out to the caller does not
    // move the object, so the address stays good for as long as the demuxer lives.
    md->m_fmt->interrupt_callback.opaque = md.get();
    AVDictionary *dict = requestOptions(options);
    std::string url = ffmpegUrl(options.url);
    log->write(VidoraLog::Info, "open " + options.url);
    int r = avformat_open_input(&md->m_fmt, url.c_str(), nullptr, &dict);
    av_dict_free(&dict);
    if (r < 0) {
        // An interrupted open is no failure of the source: it returns null with error 0, so
        // callers must test the pointer and not the code. The probe below does the same.
        error = r == AVERROR_EXIT ? 0 : mapOpenError(r, network);
        text = "open failed: " + errorText(r);
        log->write(VidoraLog::Error, text + " (" + options.url + ")");
        return nullptr;
    }
    r = avformat_find_stream_info(md->m_fmt, nullptr);
    if (r < 0) {
        // On a network source, a probe that fails for any reason but invalid data is reported by
        // its transport error; everything else counts as a broken container.
        error = r == AVERROR_EXIT                     ? 0
                : network && r != AVERROR_INVALIDDATA ? mapOpenError(r, true)
                                                      : ZVN_ERROR_DEMUX_INVALID;
        text = "probe failed: " + errorText(r);
        log->write(VidoraLog::Error, text);
        return nullptr;
    }
    if (md->m_fmt->nb_streams == 0) {
        error = ZVN_ERROR_DEMUX_NO_STREAMS;
        text = "no streams";
        return nullptr;
    }
    AVFormatContext *fmt = md->m_fmt;
    // FFmpeg gives the container's start and duration in microseconds, hence the division by 1000.
    // An unknown duration is stored as 0.
    md->m_startMs = fmt->start_time == AV_NOPTS_VALUE ? 0 : fmt->start_time / 1000;
    md->m_durationMs = fmt->duration == AV_NOPTS_VALUE ? 0 : fmt->duration / 1000;
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        AVStream *st = fmt->streams[i];
        AVCodecParameters *par = st->codecpar;
        Track t;
        // Every stream gets a Track, even of kinds that cannot be played, so a position in
        // m_tracks equals FFmpeg's stream index. select relies on this.
        t.index = int32_t(i);
        switch (par->codec_type) {
        case AVMEDIA_TYPE_VIDEO:
            t.type = ZVN_STREAM_VIDEO;
            break;
        case AVMEDIA_TYPE_AUDIO:
            t.type = ZVN_STREAM_AUDIO;
            break;
        case AVMEDIA_TYPE_SUBTITLE:
            t.type = ZVN_STREAM_SUBTITLE;
            break;
        default:
            t.type = 3;
            break;
        }
        t.isDefault = (st->disposition & AV_DISPOSITION_DEFAULT) != 0;
        t.attachedPicture = (st->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0;
        t.disposition = st->disposition;
        t.codecName = avcodec_get_name(par->codec_id);
        t.codecId = int32_t(par->codec_id);
        t.language = tag(st->metadata, "language");
        t.title = tag(st->metadata, "title");
        t.description = t.codecName + (t.language.empty() ? "" : " (" + t.language + ")");
        t.bitrate = par->bit_rate;
        t.codecTag = int32_t(par->codec_tag);
        t.profile = par->profile;
        t.bitsPerCodedSample = par->bits_per_coded_sample;
        // A stream that states no duration of its own takes the container's.
        t.durationMs = st->duration == AV_NOPTS_VALUE
                           ? md->m_durationMs
                           : av_rescale_q(st->duration, st->time_base, AVRational{1, 1000});
        if (t.type == ZVN_STREAM_VIDEO) {
            t.width = par->width;
            t.height = par->height;
            t.rotation = rotationOf(st);
            // A quarter turn swaps the sides: 1920x1080 with rotation 90 or 270 is shown as
            // 1080x1920, while 0 and 180 keep them.
            t.displayWidth = t.rotation % 180 ? par->height : par->width;
            t.displayHeight = t.rotation % 180 ? par->width : par->height;
            t.avgFps = st->avg_frame_rate.den ? av_q2d(st->avg_frame_rate) : 0;
            // Chosen by transfer curve alone: 1 for PQ, 2 for HLG, 0 for the rest.
            t.hdrType = par->color_trc == AVCOL_TRC_SMPTE2084      ? 1
                        : par->color_trc == AVCOL_TRC_ARIB_STD_B67 ? 2
                                                                   : 0;
        } else if (t.type == ZVN_STREAM_AUDIO) {
            t.channels = par->ch_layout.nb_channels;
            // Only the native channel order stores its layout as a bit mask; for other orders the
            // union holds something else, so 0 is reported.
            t.channelLayout =
                par->ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? int64_t(par->ch_layout.u.mask) : 0;
            t.sampleRate = par->sample_rate;
            t.sampleFormat = par->format;
            t.frameSize = par->frame_size;
        }
        md->m_tracks.push_back(std::move(t));
    }
    md->m_pkt = av_packet_alloc();
    md->m_frame = av_frame_alloc();
    if (!options.disableVideo) {
        int v = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        // Cover art is found as a video stream but is not played, so a music file with a picture
        // goes on as audio only. A missing video stream is no error either, yet one that is found
        // and has no working decoder fails the whole open.
        if (v >= 0 && !(fmt->streams[v]->disposition & AV_DISPOSITION_ATTACHED_PIC) &&
            !md->openDecoder(ZVN_STREAM_VIDEO, v, error, text)) {
            return nullptr;
        }
    }
    if (!options.disableAudio) {
        int a = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        if (a >= 0 && !md->openDecoder(ZVN_STREAM_AUDIO, a, error, text)) {
            return nullptr;
        }
    }
    // Subtitles get no decoder: their text is taken from the packets themselves. An index of -1
    // means none was found.
    int s = av_find_best_stream(fmt, AVMEDIA_TYPE_SUBTITLE, -1, -1, nullptr, 0);
    md->m_selected[ZVN_STREAM_SUBTITLE] = s >= 0 ? s : -1;
    // A subtitle stream alone is not playable. This check also guarantees seek a video or audio
    // stream to use as its reference.
    if (md->m_selected[0] < 0 && md->m_selected[1] < 0) {
        error = ZVN_ERROR_DEMUX_NO_STREAMS;
        text = "no playable stream";
        return nullptr;
    }
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        bool wanted =
            int(i) == md->m_selected[0] || int(i) == md->m_selected[1] || int(i) == md->m_selected[2];
        // The demuxer drops packets of discarded streams, so readOne and seek are not handed data
        // that nobody uses.
        fmt->streams[i]->discard = wanted ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    }
    log->write(VidoraLog::Info, "prepared: duration " + std::to_string(md->m_durationMs) + " ms, " +
                                    std::to_string(fmt->nb_streams) + " streams");
    return md;
}

// Builds the new decoder completely before it touches the current one. On failure m_dec and
// m_selected keep their old values, so a failed switch leaves the earlier stream playable.
bool Media::openDecoder(int type, int index, int32_t &error, std::string &text) {
    AVCodecParameters *par = m_fmt->streams[index]->codecpar;
    const AVCodec *codec = avcodec_find_decoder(par->codec_id);
    bool fault = type == ZVN_STREAM_VIDEO && control().videoDecoderFault.load();
    AVCodecContext *ctx = codec && !fault ? avcodec_alloc_context3(codec) : nullptr;
    if (ctx && (avcodec_parameters_to_context(ctx, par) < 0 || avcodec_open2(ctx, codec, nullptr) < 0)) {
        avcodec_free_context(&ctx);
    }
    // One path for three cases: no decoder for the codec, the simulated video fault, and a decoder
    // that would not open, whose context was freed and set to null above.
    if (!ctx) {
        error = ZVN_ERROR_CODEC_UNSUPPORTED;
        text = std::string("no decoder for ") + avcodec_get_name(par->codec_id);
        m_log->write(VidoraLog::Error, text);
        return false;
    }
    ctx->pkt_timebase = m_fmt->streams[index]->time_base;
    avcodec_free_context(&m_dec[type]);
    m_dec[type] = ctx;
    m_selected[type] = index;
    return true;
}

// The index must name a track of the given type, otherwise the argument error is returned and
// nothing changes. For video and audio, discard flags are switched only after the new decoder is
// open, so a failure leaves the old stream flowing.
bool Media::select(int type, int index, int32_t &error) {
    if (index < 0 || index >= int(m_tracks.size()) || m_tracks[index].type != type) {
        error = ZVN_ERROR_OPERATION_ARGUMENT;
        return false;
    }
    if (type == ZVN_STREAM_SUBTITLE) {
        m_selected[type] = index;
        return true;
    }
    int old = m_selected[type];
    std::string text;
    if (!openDecoder(type, index, error, text)) {
        return false;
    }
    if (old >= 0 && old != index) {
        m_fmt->streams[old]->discard = AVDISCARD_ALL;
    }
    m_fmt->streams[index]->discard = AVDISCARD_DEFAULT;
    return true;
}

// Sends one packet and drains every frame it yields, because the decoder may refuse the next
// packet while frames wait. frames is passed for video only, and the time of each frame is
// appended to it. firstAtOrAfter, when given, must start negative and receives the time of the
// first frame at or past target.
void Media::decode(AVCodecContext *ctx, AVPacket *pkt, int stream, std::vector<int64_t> *frames,
                   int64_t *firstAtOrAfter, int64_t target) {
    if (avcodec_send_packet(ctx, pkt) < 0) {
        // A packet the decoder rejects is dropped and decoding goes on. Only the 1st, 51st, 101st
        // and so on are logged, so a damaged stream does not flood the log.
        if (++m_decodeErrors % 50 == 1) {
            m_log->write(VidoraLog::Warn, "decode error on stream " + std::to_string(stream));
        }
        return;
    }
    while (avcodec_receive_frame(ctx, m_frame) == 0) {
        int64_t ms = msOf(m_frame->best_effort_timestamp, stream);
        if (frames) {
            frames->push_back(ms);
            // Width 0 means no frame has been seen yet, so the first frame sets the size without
            // counting as a change. If 1280x720 frames are followed by one of 1920x1080 at 5000
            // ms, one change at 5000 is recorded.
            if (m_frameWidth != 0 && (m_frame->width != m_frameWidth || m_frame->height != m_frameHeight)) {
                m_sizeChanges.push_back(SizeChange{ms, m_frame->width, m_frame->height});
            }
            m_frameWidth = m_frame->width;
            m_frameHeight = m_frame->height;
        }
        if (firstAtOrAfter && *firstAtOrAfter < 0 && ms >= target) {
            *firstAtOrAfter = ms;
        }
        av_frame_unref(m_frame);
    }
}

int Media::readOne(int64_t &ptsMs, std::vector<int64_t> &frames) {
    int r = av_read_frame(m_fmt, m_pkt);
    if (r == AVERROR_EOF) {
        return 0;
    }
    if (r < 0) {
        // An interrupted read is reported like the end of the source, without a log line or an
        // error code.
        if (r == AVERROR_EXIT) {
            return 0;
        }
        m_log->write(VidoraLog::Error, "read failed: " + errorText(r));
        return -(r == AVERROR_INVALIDDATA ? ZVN_ERROR_DEMUX_READ : mapOpenError(r, true));
    }
    int s = m_pkt->stream_index;
    m_bytesRead += m_pkt->size;
    // Falls back to the decoding time when a packet has no presentation time; with neither, ptsMs
    // becomes -1.
    ptsMs = msOf(m_pkt->pts != AV_NOPTS_VALUE ? m_pkt->pts : m_pkt->dts, s);
    if (s == m_selected[0] && m_dec[0]) {
        decode(m_dec[0], m_pkt, s, &frames, nullptr, 0);
    } else if (s == m_selected[1] && m_dec[1]) {
        decode(m_dec[1], m_pkt, s, nullptr, nullptr, 0); // decoded, not played
    } else if (s == m_selected[2] && m_pkt->size > 0) {
        // The duration is a length, not a position, so the start offset that msOf subtracts must
        // be cancelled. With m_startMs 1400 and a duration of 2000 ms, msOf gives 600 and msOf(0)
        // gives -1400, and their difference is 2000 again.
        m_cues.push_back(Cue{ptsMs, ptsMs + msOf(m_pkt->duration, s) - msOf(0, s), cueText(m_fmt, s, m_pkt)});
    }
    av_packet_unref(m_pkt);
    return 1;
}

int64_t Media::seek(int64_t targetMs, bool accurate, int64_t accurateMaxMs, std::vector<int64_t> &frames,
                    int64_t &bufferedMs, bool &eof) {
    // Video leads when there is one, since its keyframes limit where decoding can start; otherwise
    // audio does.
    int ref = m_selected[0] >= 0 ? m_selected[0] : m_selected[1];
    AVStream *st = m_fmt->streams[ref];
    // Targets count from the start of the source, so the offset is added back before converting to
    // the stream's own time base.
    int64_t ts = av_rescale_q(targetMs + m_startMs, AVRational{1, 1000}, st->time_base);
    av_seek_frame(m_fmt, ref, ts, AVSEEK_FLAG_BACKWARD);
    for (AVCodecContext *c : m_dec) {
        if (c) {
            // Drops frames and references from the old position, which would otherwise come out
            // mixed with those from the new one.
            avcodec_flush_buffers(c);
        }
    }
    frames.clear();
    eof = false;
    int64_t keyframe = -1;
    int64_t reached = -1;
    for (;;) {
        int r = av_read_frame(m_fmt, m_pkt);
        // Any failed read ends the search, an interruption included, and is reported through eof.
        if (r < 0) {
            eof = true;
            break;
        }
        int s = m_pkt->stream_index;
        int64_t ms = msOf(m_pkt->pts != AV_NOPTS_VALUE ? m_pkt->pts : m_pkt->dts, s);
        // Only ever raised, so the value the caller passes in acts as a lower bound.
        bufferedMs = std::max(bufferedMs, ms);
        // The first timed packet of the reference stream after the jump is taken as the keyframe.
        if (s == ref && keyframe < 0 && ms >= 0) {
            keyframe = ms;
        }
        AVCodecContext *ctx = s == m_selected[0] ? m_dec[0] : s == m_selected[1] ? m_dec[1] : nullptr;
        if (ctx) {
            decode(ctx, m_pkt, s, s == m_selected[0] ? &frames : nullptr, s == ref ? &reached : nullptr,
                   targetMs);
        }
        av_packet_unref(m_pkt);
        // A fast seek stops at the keyframe. An accurate one reads on until the reference stream
        // yields a frame at or past the target, unless the gap is too large. For target 10000 and
        // keyframe 8000, a maximum of 5000 decodes on to 10000, while a maximum of 1000 stops at
        // once and playback resumes at 8000.
        if (keyframe >= 0 && (!accurate || targetMs - keyframe > accurateMaxMs || reached >= 0)) {
            break;
        }
    }
    // Nothing with a time was read from the reference stream, as happens past its end, so the
    // result is capped at the duration.
    if (keyframe < 0) {
        return std::min(targetMs, m_durationMs);
    }
    if (accurate && targetMs - keyframe <= accurateMaxMs) {
        // Frames before the target were decoded only to reach it.
        std::erase_if(frames, [&](int64_t f) { return f < targetMs; });
        return eof ? std::min(targetMs, m_durationMs) : targetMs;
    }
    // The landing point can lie after the target when no earlier keyframe exists; the result never
    // exceeds what was asked for.
    return std::min(keyframe, targetMs);
}

// Looks at the first subtitle stream only. codec is written only when one is found, and cues are
// appended to whatever the vector already holds. The whole file is read when cues are requested,
// so that call may block until interrupted answers nonzero.
bool probeSubtitle(const OpenOptions &options, int (*interrupted)(void *), void *opaque, std::string &codec,
                   std::vector<Media::Cue> *cues) {
    AVFormatContext *fmt = avformat_alloc_context();
    fmt->interrupt_callback.callback = interrupted;
    fmt->interrupt_callback.opaque = opaque;
    AVDictionary *dict = requestOptions(options);
    std::string url = ffmpegUrl(options.url);
    int r = avformat_open_input(&fmt, url.c_str(), nullptr, &dict);
    av_dict_free(&dict);
    // The failed open has already freed the context, so there is nothing to close here.
    if (r < 0) {
        return false;
    }
    bool found = false;
    if (avformat_find_stream_info(fmt, nullptr) >= 0) {
        for (unsigned i = 0; i < fmt->nb_streams; ++i) {
            if (fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_SUBTITLE) {
                codec = avcodec_get_name(fmt->streams[i]->codecpar->codec_id);
                found = true;
                if (cues) {
                    readTextCues(fmt, int(i), *cues);
                }
                break;
            }
        }
    }
    avformat_close_input(&fmt);
    return found;
}

} // namespace vidora
