/*
 * Interface through which the events of one player reach their receiver. The listener table finds
 * the controller by its handle and calls the controller's current listener, either straight away
 * or by way of a controller method.
 */
#pragma once

#include <cstdint>
#include <memory>

#include "PlayerRecords.h"

// The playback events of one player, called on the player library's threads.
class PlayerEventListener {
public:
    virtual ~PlayerEventListener() = default;
    virtual void onPlayPositionUpdated(int32_t position) = 0;
    virtual void onPlayBufferPositionUpdated(int32_t position) = 0;
    virtual void onPlayStateChanged(int32_t fromState, int32_t toState) = 0;
    virtual void onVideoSizeChanged(int32_t a, int32_t b, int32_t c) = 0;
    virtual void onAutoPlayStart() = 0;
    virtual void onPlayCompleted() = 0;
    virtual void onPlayFirstFrame() = 0;
    // The table passes a temporary copy here, so info must be copied to be used after the call.
    virtual void onMediaInfoInitialized(const MediaInfo &info) = 0;
    virtual void onLoadingBegin() = 0;
    virtual void onLoadingProgress(int64_t a, double b) = 0;
    virtual void onLoadingEnd() = 0;
    virtual void onPlayDownloadSpeed(float speed) = 0;
    virtual void onPlaySeekStart(bool accurate) = 0;
    virtual void onPlaySeekCompleted(bool accurate) = 0;
    virtual void onRenderModeChanged(int32_t mode) = 0;
    // The record is a copy made for this event and is shared, so it may be kept.
    virtual void onStreamSwitchCompleted(std::shared_ptr<TrackInfo> info) = 0;
    virtual void onStreamOperated(std::shared_ptr<StreamOperation> operation) = 0;
    virtual void onStreamPrepared() = 0;
    virtual void onLibraryEvent30() = 0;
    virtual void onLibraryEvent31(int32_t a, int64_t b, bool c) = 0;
    virtual void onAudioPassthroughSetup(bool enabled) = 0;
    virtual void onNetWorkStateChange(int32_t state) = 0;
    // Called from the layout code on the thread that owns the windows, unlike the events the table
    // forwards.
    virtual void onSubtitleHierarchy() = 0;
};
