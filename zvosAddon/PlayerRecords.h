#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vidora.h"

// The add-on's own records: copies of what the player library hands over, and
// the settings that JavaScript hands in. Node-free.

struct TrackInfo {
    int32_t streamIndex = 0;
    bool isSelected = false;
    bool isDefault = false;
    int32_t trackType = 0;
    std::string description;
    std::string language;
    std::string title;
    int64_t bitrate = 0;
    std::string codecName;
    // video
    int32_t hdrType = 0;
    int32_t videoWidth = 0;
    int32_t videoHeight = 0;
    int32_t videoBandwidth = 0;
    bool attachPicture = false;
    // audio
    int32_t channels = 0;
    int32_t sampleRate = 0;
    int32_t sampleFormat = 0;
    // subtitle
    bool isExternalSubtitle = false;
    std::string externalSubtitleUrl;
};

struct MediaInfo {
    int64_t totalBitrate = 0;
    std::vector<std::shared_ptr<TrackInfo>> trackInfos;
};

struct StreamMeta {
    int64_t duration = 0;
    int32_t type = 0;
    int32_t codecTag = 0;
    int32_t index = 0;
    std::string title;
    std::string language;
    int64_t seekedTime = 0;
    int32_t disposition = 0;
    int64_t bitrate = 0;
    int64_t bandwidth = 0;
    std::string description;
    // video
    int32_t width = 0, height = 0, rotate = 0, displayWidth = 0, displayHeight = 0;
    double avgFps = 0;
    // audio
    int32_t channels = 0;
    int64_t channelLayout = 0;
    int32_t sampleRate = 0, frameSize = 0, profile = 0, bitsPerCodedSample = 0;
};

struct VideoParams {
    int32_t width = 0;
    int32_t height = 0;
    int32_t rotation = 0;
};

struct PlayerErrorInfo {
    int32_t code = 0;
    std::string errorInfo;
    bool flag = false;
};

struct StreamOperation {
    int32_t kind = 0;
    std::shared_ptr<TrackInfo> info;
};

// Copies of the library's records, read during the call that hands them over.
// A null record reads as an empty one (a null error as "Unknown error info"),
// a null track array or a negative count as no tracks.
std::shared_ptr<TrackInfo> copyTrackInfo(const zvn_track_info *t);
std::shared_ptr<MediaInfo> copyMediaInfo(const zvn_media_info *m);
std::shared_ptr<StreamMeta> copyStreamMeta(const zvn_stream_meta *m);
PlayerErrorInfo copyErrorInfo(const zvn_error_info *e);
std::shared_ptr<StreamOperation> copyStreamOperation(const zvn_stream_operation *op);

// The log settings given to createPlayer.
struct PlayerLogOptions {
    std::string logDirPath;
    std::string logFileBasename;
    int32_t logLevel = 2;
    int32_t maxSize = 5;
};

// The configuration record of setPlayerConfig, at its start values.
struct ZVNPlayerConfig {
    std::string httpProxy;
    std::string referer;
    int32_t networkTimeout = 15000;
    int32_t maxDelayTime = 0;
    int32_t maxBufferDuration = 1500;
    int32_t highBufferDuration = 1500;
    int32_t startBufferDuration = 1000;
    std::string userAgent;
    int32_t networkRetryCount = 2;
    int32_t liveStartIndex = -3;
    bool disableAudio = false;
    bool disableVideo = false;
    int32_t positionUpdateIntervalMs = 500;
    int64_t maxBackwardBufferDurationMs = 0;
    std::vector<std::string> customHeaders;
    int32_t maxProbeSize = 1048576;
    bool reconnect = true;
    bool httpRangeOptimize = false;
};

struct ZVNDiskCacheConfig {
    bool enableDiskCache = false;
    std::string diskCacheDirectory;
    int64_t maxCacheSizeBytes = 0;
};

struct RecordConfig {
    std::string path;
    int64_t startMs = 0;
    int64_t durationMs = 0;
    int64_t maxBytes = 0;
};
