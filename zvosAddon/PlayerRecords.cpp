/*
 * Copies the library's records into records that own their strings and nested tracks, so they can
 * outlive the library call. The record copies nest: media info and stream operations both use
 * copyTrackInfo for their tracks. The shared results are non-null even when the input is null.
 */
#include "PlayerRecords.h"

namespace {
// Constructing a std::string from a null pointer is not allowed, so null becomes empty text.
std::string text(const char *s) {
    return s ? s : "";
}
} // namespace

std::shared_ptr<TrackInfo> copyTrackInfo(const zvn_track_info *record) {
    auto r = std::make_shared<TrackInfo>();
    if (!record) {
        return r;
    }
    const zvn_track_info &t = *record;
    r->streamIndex = t.stream_index;
    r->isSelected = t.selected;
    r->isDefault = t.is_default;
    r->trackType = t.track_type;
    r->description = text(t.description);
    r->language = text(t.language);
    r->title = text(t.title);
    r->bitrate = t.bitrate;
    r->codecName = text(t.codec_name);
    // Only the fields of the matching type are read; the others keep their defaults, so an audio
    // track has a videoWidth of 0.
    if (t.track_type == ZVN_STREAM_VIDEO) {
        r->hdrType = t.hdr_type;
        r->videoWidth = t.width;
        r->videoHeight = t.height;
        r->videoBandwidth = t.bandwidth;
        r->attachPicture = t.attached_picture;
    } else if (t.track_type == ZVN_STREAM_AUDIO) {
        r->channels = t.channels;
        r->sampleRate = t.sample_rate;
        r->sampleFormat = t.sample_format;
    } else if (t.track_type == ZVN_STREAM_SUBTITLE) {
        r->isExternalSubtitle = t.external_subtitle;
        r->externalSubtitleUrl = text(t.external_subtitle_url);
    }
    return r;
}

std::shared_ptr<MediaInfo> copyMediaInfo(const zvn_media_info *m) {
    auto r = std::make_shared<MediaInfo>();
    if (!m) {
        return r;
    }
    r->totalBitrate = m->total_bitrate;
    for (int32_t i = 0; m->tracks && i < m->track_count; ++i) {
        // Each track is copied separately, so a listener can hold one without the whole list.
        r->trackInfos.push_back(copyTrackInfo(&m->tracks[i]));
    }
    return r;
}

std::shared_ptr<StreamMeta> copyStreamMeta(const zvn_stream_meta *record) {
    auto r = std::make_shared<StreamMeta>();
    if (!record) {
        return r;
    }
    const zvn_stream_meta &m = *record;
    r->duration = m.duration;
    r->type = m.type;
    r->codecTag = m.codec_tag;
    r->index = m.index;
    r->title = text(m.title);
    r->language = text(m.language);
    r->seekedTime = m.seeked_time;
    r->disposition = m.disposition;
    r->bitrate = m.bitrate;
    r->bandwidth = m.bandwidth;
    r->description = text(m.description);
    if (m.type == ZVN_STREAM_VIDEO) {
        r->width = m.width;
        r->height = m.height;
        r->rotate = m.rotate;
        r->displayWidth = m.display_width;
        r->displayHeight = m.display_height;
        r->avgFps = m.avg_fps;
    } else if (m.type == ZVN_STREAM_AUDIO) {
        r->channels = m.channels;
        r->channelLayout = m.channel_layout;
        r->sampleRate = m.sample_rate;
        r->frameSize = m.frame_size;
        r->profile = m.profile;
        r->bitsPerCodedSample = m.bits_per_coded_sample;
    }
    return r;
}

PlayerErrorInfo copyErrorInfo(const zvn_error_info *e) {
    PlayerErrorInfo r;
    if (!e) {
        // Here code stays 0 and flag false, so the text alone tells a missing record from a real
        // one.
        r.errorInfo = "Unknown error info";
        return r;
    }
    r.code = e->code;
    // A present record without text keeps its code and gets the same fallback text.
    r.errorInfo = e->text ? e->text : "Unknown error info";
    r.flag = e->flag != 0;
    return r;
}

std::shared_ptr<StreamOperation> copyStreamOperation(const zvn_stream_operation *op) {
    auto r = std::make_shared<StreamOperation>();
    if (!op) {
        // An empty track rather than null, so readers of the operation can use info without a
        // test.
        r->info = copyTrackInfo(nullptr);
        return r;
    }
    // Values outside 0 to 3 are folded to 0: both -1 and 4 become 0, while 3 stays 3.
    r->kind = op->kind >= 0 && op->kind <= 3 ? op->kind : 0;
    r->info = copyTrackInfo(&op->track);
    return r;
}
