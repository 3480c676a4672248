// A player listener that ignores every event: a test derives from it and
// overrides only the events it looks at. Header only: the user links
// zvosplayer.
#pragma once

#include <cstdint>
#include <memory>

#include "PlayerEventListener.h"

namespace testsupport {

class NullPlayerListener : public PlayerEventListener {
public:
    void onPlayPositionUpdated(int32_t) override {}
    void onPlayBufferPositionUpdated(int32_t) override {}
    void onPlayStateChanged(int32_t, int32_t) override {}
    void onVideoSizeChanged(int32_t, int32_t, int32_t) override {}
    void onAutoPlayStart() override {}
    void onPlayCompleted() override {}
    void onPlayFirstFrame() override {}
    void onMediaInfoInitialized(const MediaInfo &) override {}
    void onLoadingBegin() override {}
    void onLoadingProgress(int64_t, double) override {}
    void onLoadingEnd() override {}
    void onPlayDownloadSpeed(float) override {}
    void onPlaySeekStart(bool) override {}
    void onPlaySeekCompleted(bool) override {}
    void onRenderModeChanged(int32_t) override {}
    void onStreamSwitchCompleted(std::shared_ptr<TrackInfo>) override {}
    void onStreamOperated(std::shared_ptr<StreamOperation>) override {}
    void onStreamPrepared() override {}
    void onLibraryEvent30() override {}
    void onLibraryEvent31(int32_t, int64_t, bool) override {}
    void onAudioPassthroughSetup(bool) override {}
    void onNetWorkStateChange(int32_t) override {}
    void onSubtitleHierarchy() override {}
};

} // namespace testsupport
