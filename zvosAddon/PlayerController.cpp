/*
 * Owns one native player at a time and stands between it and its callers. createPlayer makes the
 * player, enters its controller in a locked registry and then attaches the listener table; release
 * hands the player back, and the teardown callback removes the registry entry. Most methods
 * forward to the library with the stored handle. Requests with an answer store their completion
 * under a new id before the library is called, and the onNative functions take it out again by
 * that id. Listeners, handlers and completions are copied or moved out under a lock and called
 * after it is released, and relayouts caused by library events are posted to the JavaScript
 * thread.
 */
#include "PlayerController.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>

namespace {

struct Registry {
    std::shared_mutex mutex;
    // These references own the controllers: an entry keeps its controller alive until
    // teardownPlayerViews erases it.
    std::unordered_map<zvn_player_handle, std::shared_ptr<PlayerController>> players;
    bool creating = false; // a creation holds the one slot while the library makes its player
};

Registry &registry() {
    static Registry *r = new Registry(); // never destroyed: library threads may look players up at exit
    return *r;
}

bool isDirectory(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The lead byte gives the length of a sequence, and that many bytes less one must follow in
// continuation form. An empty string passes, so ensureLogDirectory tests for it separately.
bool validUtf8(const std::string &s) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // 0xC3 shifted right by 5 is 6, so it starts two bytes; a lone 0x80 fits no pattern and
        // gives 0, which is refused below.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        // Also refuses a sequence cut off by the end of the string, and a zero byte, which would
        // end the path early once it is passed as a C string.
        if (n == 0 || i + n > s.size() || c == 0) {
            return false;
        }
        for (size_t k = 1; k < n; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) {
                return false;
            }
        }
        i += n;
    }
    return true;
}

} // namespace

// Hands out the map without locking: the caller must hold playerRegistryMutex for as long as it
// uses the map or an iterator into it.
std::unordered_map<zvn_player_handle, std::shared_ptr<PlayerController>> &playerRegistry() {
    return registry().players;
}

std::shared_mutex &playerRegistryMutex() {
    return registry().mutex;
}

std::shared_ptr<PlayerController> findPlayer(zvn_player_handle handle) {
    std::shared_lock<std::shared_mutex> lock(playerRegistryMutex());
    auto it = playerRegistry().find(handle);
    // The pointer is copied while the lock is held, so the controller stays alive for the caller
    // even if teardown removes the entry right afterwards.
    return it == playerRegistry().end() ? nullptr : it->second;
}

// Maps a library error code to a category. From 0x10000000 up, bits 16 to 23 choose the group;
// smaller codes are UNKNOWN except for 1 and -1.
int32_t errorCategoryOf(int32_t code) {
    if (code == 0) {
        return UNKNOWN;
    }
    if (code == 1 || code == -1) {
        return INTERNAL;
    }
    // The comparison is signed, so negative codes other than -1 end here as well.
    if (code < 0x10000000) {
        return UNKNOWN;
    }
    switch ((code >> 16) & 0xFF) {
    case 2:
        // This group is split by its low 16 bits: 0x10020103 has 259 there and is SOURCE,
        // 0x10020104 has 260 and is NETWORK.
        return (code & 0xFFFF) < 260 ? SOURCE : NETWORK;
    case 3:
        return SOURCE;
    case 4:
        return CODEC;
    case 5:
        return RENDER;
    case 6:
    case 7:
        return OPERATION;
    default:
        return INTERNAL;
    }
}

// The first variable that is set and not empty wins, and only HOME gets "/.config" added:
// HOME=/home/u gives /home/u/.config/ZVNPlayer/logs.
std::string defaultLogDirectory() {
    std::string base;
    for (const char *var : {"XDG_CONFIG_HOME", "HOME", "APPDATA"}) {
        const char *v = getenv(var);
        if (v && *v) {
            base = std::string(v) + (std::string(var) == "HOME" ? "/.config" : "");
            break;
        }
    }
    // A base that is too long is not replaced by the next variable, since the loop has already
    // stopped; the answer is the relative directory.
    if (base.empty() || base.size() > 259) {
        return "./logs";
    }
    return base + "/ZVNPlayer/logs";
}

// Creates missing parents first by calling itself on the part before the last slash: for a/b/c the
// directories are made in the order a, a/b, a/b/c. An existing directory ends the recursion.
bool ensureLogDirectory(const std::string &path) {
    if (path.empty() || !validUtf8(path)) {
        return false;
    }
    if (isDirectory(path)) {
        return true;
    }
    size_t sep = path.find_last_of('/');
    // A separator at position 0 is the root, which needs no creating; without that test "/logs"
    // would recurse with an empty path and fail.
    if (sep != std::string::npos && sep > 0 && !ensureLogDirectory(path.substr(0, sep))) {
        return false;
    }
    // This can fail with EEXIST although the check above found nothing: another process may have
    // been quicker, or the path ends in a slash, as in "logs/", where the recursive call has just
    // made "logs".
    if (mkdir(path.c_str(), 0755) == 0) {
        return true;
    }
    // Only a directory will do: a file of that name cannot hold logs.
    return errno == EEXIST && isDirectory(path);
}

// Answers null while another player exists or is being created, when a requested log directory
// cannot be made, and when the library gives no handle.
std::shared_ptr<PlayerController> createPlayer(int32_t playerType,
                                               const std::optional<PlayerLogOptions> &options) {
    {
        // The test and the claim happen under one lock, so two threads cannot both find the slot
        // free. The lock is then dropped, and lookups are not held up while the library works.
        std::lock_guard<std::shared_mutex> lock(playerRegistryMutex());
        if (!playerRegistry().empty() || registry().creating) {
            return nullptr;
        }
        registry().creating = true;
    }
    // Failures after the claim have to leave through here. A plain return would keep creating set,
    // and later creations would be refused.
    auto giveUp = [] {
        std::lock_guard<std::shared_mutex> lock(playerRegistryMutex());
        registry().creating = false;
        return nullptr;
    };
    std::string dir, basename;
    int32_t logLevel = 2, maxSize = 5;
    if (!options) {
        dir = defaultLogDirectory();
        basename = "zvn_player";
        // Without options a failed directory does not stop the creation: ./logs is tried and the
        // result ignored. With options, below, the same failure ends it.
        if (!ensureLogDirectory(dir)) {
            dir = "./logs";
            ensureLogDirectory(dir);
        }
    } else {
        // Empty fields fall back to the same defaults as missing options; logLevel and maxSize are
        // taken as given.
        dir = options->logDirPath.empty() ? defaultLogDirectory() : options->logDirPath;
        basename = options->logFileBasename.empty() ? "zvn_player" : options->logFileBasename;
        if (!ensureLogDirectory(dir)) {
            return giveUp();
        }
        logLevel = options->logLevel;
        maxSize = options->maxSize;
    }
    zvn_player_handle handle = nullptr;
    // The config points into dir and basename, which live until this function returns. Success is
    // judged by the handle alone.
    zvn_player_create(&handle, playerType, zvn_log_config{dir.c_str(), basename.c_str(), maxSize, logLevel});
    if (!handle) {
        return giveUp();
    }
    auto controller = std::make_shared<PlayerController>();
    controller->m_handle = handle;
    // Kept apart from m_handle because release() gives the library the address of m_handle, while
    // teardown still needs the value under which the controller was registered.
    controller->m_registryKey = handle;
    {
        std::lock_guard<std::shared_mutex> lock(playerRegistryMutex());
        // Registered before the listener table is attached, so an event raised straight away can
        // already find its controller. The entry appears under the same lock that frees the slot,
        // which leaves no gap for a second creation.
        playerRegistry()[handle] = controller;
        registry().creating = false;
    }
    zvn_player_set_player_event_listener(handle, playerListenerTable());
    return controller;
}

// Called by the library from zvn_player_release, with the controller as context, possibly on
// another thread. It gives up the registry's reference.
void teardownPlayerViews(void *context) {
    auto *controller = static_cast<PlayerController *>(context);
    // The windows are their thread's: on a library thread they wait for
    // release() to return there.
    controller->runOnViewThread([controller] { controller->destroyViews(); });
    std::shared_ptr<PlayerController> last;
    {
        std::lock_guard<std::shared_mutex> lock(playerRegistryMutex());
        auto it = playerRegistry().find(controller->m_registryKey);
        // The pointer is compared too, so an entry that belongs to another controller under the
        // same handle value is left alone.
        if (it != playerRegistry().end() && it->second.get() == controller) {
            last = std::move(it->second);
            playerRegistry().erase(it);
        }
    }
    // `last` may be the final reference: the controller ends here, outside the lock.
}

void PlayerController::release() {
    // Keeps this controller alive while the library calls teardown, which may
    // happen inside zvn_player_release and drop the registry's reference.
    std::shared_ptr<PlayerController> self = weak_from_this().lock();
    {
        // Marked under the registry lock; the library is called outside it, so a
        // teardown on another thread can take the lock while release waits.
        std::lock_guard<std::shared_mutex> lock(playerRegistryMutex());
        // The exchange lets the first caller go on and turns later or simultaneous ones away, so
        // the handle is released once.
        if (m_released.exchange(true)) {
            return;
        }
    }
    zvn_player_release(&m_handle, teardownPlayerViews, this);
    // The library is done with the windows once release has returned.
    runPendingViewJobs();
    // Teardown may have done this already on this thread, so destroyViews has to stand a second
    // call.
    destroyViews();
}

void PlayerController::prepare() {
    zvn_player_prepare(m_handle, 0, 0);
}

void PlayerController::prepareWithSeekValue(int64_t seekValue, int32_t seekType) {
    zvn_player_prepare(m_handle, seekValue, seekType);
}

void PlayerController::play() {
    // The window may not exist or may be gone already, which IsWindow covers. This undoes the
    // hiding done by stop().
    if (winui::IsWindow(m_subtitleWindow)) {
        winui::ShowWindow(m_subtitleWindow, winui::SW_SHOW);
    }
    zvn_player_play(m_handle);
}

void PlayerController::pause() {
    zvn_player_pause(m_handle);
}

void PlayerController::stop() {
    if (winui::IsWindow(m_subtitleWindow)) {
        winui::ShowWindow(m_subtitleWindow, winui::SW_HIDE);
    }
    zvn_player_stop(m_handle);
}

void PlayerController::restart() {
    zvn_player_restart(m_handle);
}

void PlayerController::seekToPosition2(int32_t positionMs, int32_t seekMode) {
    // Mode 0 passes true and other modes false, which is also what seekToPosition passes.
    zvn_player_seek_to(m_handle, int64_t(positionMs), seekMode == 0);
}

void PlayerController::seekToPosition(int32_t positionMs) {
    zvn_player_seek_to(m_handle, positionMs, false);
}

int32_t PlayerController::getCurrentStreamIndex(int32_t type) {
    return zvn_player_get_current_stream_pid(m_handle, type);
}

void PlayerController::switchSubtitleIndex(int32_t index) {
    // The -1 takes the place of a request id and means that no completion waits for the answer.
    zvn_player_switch_subtitle_stream_by_pid(m_handle, index, -1);
}

void PlayerController::switchStreamAndStoreIndex(int32_t index, int32_t type, const std::string &text) {
    zvn_player_switch_stream_and_store_by_pid(m_handle, index, type, text.c_str(), -1);
}

void PlayerController::switchStreamWithIndex(int32_t index) {
    zvn_player_switch_stream_by_pid(m_handle, index, -1);
}

void PlayerController::setScaleMode(int32_t mode) {
    // Stored so that setSubtitleFollowMode can lay out again later with the same scale mode.
    m_scaleMode = mode;
    updateLayout(mode, 1);
}

int32_t PlayerController::getScaleMode() {
    return m_scaleMode;
}

// Records the requested mode and lays out again by setting the current scale mode once more. With
// an unchanged mode this happens only under force, which callers use when something else in the
// layout has changed.
void PlayerController::setSubtitleFollowMode(int32_t mode, bool force) {
    int32_t before = m_requestedFollowMode;
    m_requestedFollowMode = mode;
    if (mode != before || force) {
        setScaleMode(getScaleMode());
    }
}

void PlayerController::setSubtitleWindowsMargin(int32_t left, int32_t top, int32_t right, int32_t bottom) {
    // Compared before the fields are overwritten. Equal margins cause no relayout.
    bool changed =
        left != m_marginLeft || top != m_marginTop || right != m_marginRight || bottom != m_marginBottom;
    m_marginLeft = left;
    m_marginTop = top;
    m_marginRight = right;
    m_marginBottom = bottom;
    if (changed) {
        // The follow mode may be the one already requested, so without force the new margins would
        // not reach the layout.
        setSubtitleFollowMode(m_appliedFollowMode, true);
    }
}

void PlayerController::setOpenHDR(bool enabled) {
    if (m_handle) {
        zvn_player_set_open_hdr(m_handle, enabled);
    }
}

bool PlayerController::getOpenHDR() {
    // Without a handle the getters answer fixed values instead of calling the library: true here,
    // but false for getIsSupportHDR.
    return m_handle ? zvn_player_get_open_hdr(m_handle) : true;
}

bool PlayerController::getIsSupportHDR() {
    return m_handle ? zvn_player_get_is_support_hdr(m_handle) : false;
}

int32_t PlayerController::getVideoDynamicRange() {
    return m_handle ? zvn_player_get_video_dynamic_range(m_handle) : 0;
}

void PlayerController::changeScreen(int32_t x, int32_t y, int32_t width, int32_t height) {
    zvn_player_change_screen(m_handle, x, y, width, height);
}

void PlayerController::addExternalSubtitle(const std::string &url, bool flag) {
    zvn_player_add_ext_subtitle(m_handle, url.c_str(), flag, -1);
}

void PlayerController::addExternalSubtitle(const std::string &url) {
    zvn_player_add_ext_subtitle(m_handle, url.c_str(), false, -1);
}

void PlayerController::removeExternalSubtitle(int32_t index) {
    zvn_player_remove_subtitle_by_pid(m_handle, index, false);
}

void PlayerController::setSubtitleStyleSetting(const zvn_subtitle_style &style) {
    zvn_player_subtitle_style(m_handle, style);
    // A new style can take effect on the layout, so the view position is updated with the same
    // arguments as after a change of video size.
    syncUpdateViewPos(0, 0, 0, 0);
}

zvn_subtitle_style PlayerController::getCurrentSubtitleStyleSetting() {
    return zvn_player_get_subtitle_current_setting(m_handle);
}

void PlayerController::setDefaultSubtitleStyleSetting(const zvn_subtitle_style &style) {
    zvn_player_subtitle_default_style(m_handle, style);
}

zvn_subtitle_style PlayerController::getDefaultSubtitleStyleSetting() {
    return zvn_player_get_subtitle_default_setting(m_handle);
}

void PlayerController::setRenderColorMode(int32_t mode) {
    zvn_player_set_render_color_mode(m_handle, mode);
}

int32_t PlayerController::getRenderColorMode() {
    return zvn_player_get_render_color_mode(m_handle);
}

void PlayerController::hideSubtitle() {
    zvn_player_subtitle_visibility(m_handle, false);
}

void PlayerController::showSubtitle() {
    zvn_player_subtitle_visibility(m_handle, true);
}

bool PlayerController::getSubtitleEnabled() {
    return zvn_player_get_subtitle_enabled(m_handle);
}

void PlayerController::setDNSResolve(const std::string &first, const std::string &second) {
    zvn_player_set_dns_resolve(m_handle, first.c_str(), second.c_str());
}

void PlayerController::setIPResolveType(int32_t type) {
    if (m_handle) {
        // Options are passed as text. The temporary string lives until the call has returned.
        zvn_player_set_option(m_handle, "ipResolveType", std::to_string(type).c_str());
    }
}

void PlayerController::setAccurateSeekMaxInterval(int32_t maxIntervalMs) {
    if (m_handle) {
        zvn_player_set_accurate_seek_max_interval(m_handle, int64_t(maxIntervalMs));
    }
}

void PlayerController::setHardwareDecoderEnabled(bool enabled) {
    if (m_handle) {
        // The library's value runs opposite to the flag: enabled is 0, disabled is 1.
        zvn_player_set_decoder_type(m_handle, enabled ? 0 : 1);
    }
}

void PlayerController::setHardwareDecoderPreference(int32_t value) {
    if (m_handle) {
        zvn_player_set_option(m_handle, "hwDecoderPreference", std::to_string(value).c_str());
    }
}

void PlayerController::setVolume(float volume) {
    if (m_handle) {
        zvn_player_set_volume(m_handle, volume);
    }
}

void PlayerController::setPlaybackSpeed(float speed) {
    if (m_handle) {
        zvn_player_set_playback_speed(m_handle, speed);
    }
}

void PlayerController::setLooping(bool enabled) {
    if (m_handle) {
        zvn_player_set_looping(m_handle, enabled);
    }
}

void PlayerController::setMuted(bool muted) {
    if (m_handle) {
        zvn_player_set_mute(m_handle, muted);
    }
}

void PlayerController::setAutoPlay(bool enabled) {
    if (m_handle) {
        zvn_player_set_auto_play(m_handle, enabled);
    }
}

void PlayerController::setDataSource(const std::string &url) {
    if (m_handle) {
        zvn_player_set_data_source(m_handle, url.c_str());
    }
}

void PlayerController::setRecordPreRollEnabled(bool enabled, int32_t seconds) {
    if (m_handle) {
        zvn_player_set_record_pre_roll_enabled(m_handle, enabled, seconds);
    }
}

void PlayerController::startRecord(const RecordConfig &record) {
    if (m_handle) {
        zvn_player_start_record(m_handle, zvn_record_config{record.path.c_str(), record.startMs,
                                                            record.durationMs, record.maxBytes});
    }
}

void PlayerController::stopRecord() {
    if (m_handle) {
        zvn_player_stop_record(m_handle);
    }
}

int32_t PlayerController::getRecordState() {
    return m_handle ? zvn_player_get_record_state(m_handle) : 0;
}

void PlayerController::setDiskCacheConfig(const ZVNDiskCacheConfig &config) {
    if (m_handle) {
        zvn_player_set_disk_cache_config(
            m_handle, zvn_disk_cache_config{
                          uint8_t(config.enableDiskCache ? 1 : 0),
                          config.diskCacheDirectory.empty() ? nullptr : config.diskCacheDirectory.c_str(),
                          config.maxCacheSizeBytes});
    }
}

std::shared_ptr<VideoParams> PlayerController::getCurrentVideoParams() {
    // A null result means there is no player, which callers can tell apart from a video whose
    // width and height are 0.
    if (!m_handle) {
        return nullptr;
    }
    zvn_video_params p = zvn_player_get_current_video_params(m_handle);
    return std::make_shared<VideoParams>(VideoParams{p.width, p.height, p.rotation});
}

// Replaces unset or conflicting durations first and then passes the settings on one by one. The
// limits compare the values as given in the config, not the ones already adjusted here.
void PlayerController::applyPlayerConfig(const ZVNPlayerConfig &config) {
    if (!m_handle) {
        return;
    }
    const ZVNPlayerConfig c = config;
    // Negative means unset and becomes 15000; 0 is passed on as it is.
    int32_t timeout = c.networkTimeout < 0 ? 15000 : c.networkTimeout;
    int32_t delay = c.maxDelayTime < 0 ? 0 : c.maxDelayTime;
    // The delay may not exceed the buffer: a delay of 5000 with a maxBufferDuration of 3000
    // becomes 3000.
    if (c.maxDelayTime > c.maxBufferDuration) {
        delay = c.maxBufferDuration;
    }
    int32_t high = c.highBufferDuration < 0 ? 1000 : c.highBufferDuration;
    // A positive delay also caps the high level: delay 500 and high level 800 give 500. A delay of
    // 0 sets no cap.
    if (c.maxDelayTime > 0 && c.maxDelayTime < c.highBufferDuration) {
        high = c.maxDelayTime;
    }
    int32_t start = c.startBufferDuration < 0 ? 1000 : c.startBufferDuration;
    // The start level is capped in the same way: 4000 with a maxBufferDuration of 3000 becomes
    // 3000.
    if (c.startBufferDuration > c.maxBufferDuration) {
        start = c.maxBufferDuration;
    }
    // Here the maximum gives way instead: a high level of 60000 with a maximum of 50000 raises the
    // maximum to 60000, so the high level stays reachable.
    int32_t max = c.highBufferDuration > c.maxBufferDuration ? c.highBufferDuration : c.maxBufferDuration;
    auto option = [&](const char *key, const std::string &value) {
        zvn_player_set_option(m_handle, key, value.c_str());
    };

    option("RTMaxDelayTime", std::to_string(delay));
    zvn_player_set_refer(m_handle, c.referer.c_str());
    zvn_player_set_timeout(m_handle, timeout);
    zvn_player_set_max_probe_size(m_handle, c.maxProbeSize);
    zvn_player_set_user_agent(m_handle, c.userAgent.c_str());
    option("startBufferDuration", std::to_string(start));
    option("highLevelBufferDuration", std::to_string(high));
    option("maxBufferDuration", std::to_string(max));
    option("liveStartIndex", std::to_string(c.liveStartIndex));
    option("http_proxy", c.httpProxy);
    option("disableAudio", c.disableAudio ? "1" : "0");
    option("disableVideo", c.disableVideo ? "1" : "0");
    option("timerInterval", std::to_string(c.positionUpdateIntervalMs));
    option("networkRetryCount", std::to_string(c.networkRetryCount));
    // A negative duration would read as a huge unsigned one.
    option("maxBackwardBufferDuration",
           std::to_string(c.maxBackwardBufferDurationMs < 0 ? uint64_t(0)
                                                            : uint64_t(c.maxBackwardBufferDurationMs)));
    // Headers from an earlier configuration are removed first; otherwise applying a second one
    // would add to them.
    zvn_player_remove_all_custom_http_header(m_handle);
    for (const std::string &header : c.customHeaders) {
        // A line break inside one header would smuggle further headers into the request.
        if (header.find_first_of("\r\n") == std::string::npos) {
            zvn_player_add_custom_http_header(m_handle, header.c_str());
        }
    }
    zvn_player_set_reconnect(m_handle, c.reconnect);
    zvn_player_set_http_range_optimize(m_handle, c.httpRangeOptimize);
}

int64_t PlayerController::getCurrentTotalDuration() {
    return m_handle ? zvn_player_get_current_total_duration(m_handle) : 0;
}

int64_t PlayerController::getCurrentPosition() {
    return m_handle ? zvn_player_get_current_position(m_handle) : 0;
}

float PlayerController::getCurrentPlaybackSpeed() {
    return m_handle ? zvn_player_get_current_playback_speed(m_handle) : 0.0f;
}

int32_t PlayerController::getCurrentState() {
    return m_handle ? zvn_player_get_current_state(m_handle) : 0;
}

float PlayerController::getCurrentVolume() {
    return m_handle ? zvn_player_get_current_volume(m_handle) : 0.0f;
}

// The answer arrives through onNativeStreamInfo, which finds the completion by its id.
void PlayerController::fetchCurrentStreamInfo(int32_t type, StreamInfoCompletion completion) {
    uint32_t id = nextRequestId();
    {
        std::lock_guard<std::mutex> lock(m_streamInfoMutex);
        // Stored before the library is called, because the answer may come on another thread
        // before that call returns. The false marks a fetch, which onNativeStreamOperated must
        // leave in the map.
        m_streamInfoRequests[id] = PendingStreamInfo{std::move(completion), false};
    }
    // The id travels as a signed number and is cast back on return, which restores the key:
    // 3000000000 goes out as -1294967296 and comes back as 3000000000.
    zvn_player_fetch_current_stream_info(m_handle, type, int32_t(id));
}

void PlayerController::fetchCurrentStreamIndex(int32_t type, StreamIndexCompletion completion) {
    uint32_t id = nextRequestId();
    {
        std::lock_guard<std::mutex> lock(m_streamIndexMutex);
        m_streamIndexRequests[id] = std::move(completion);
    }
    // The lock has been released by now, so an answer given from inside this call can take it
    // without a deadlock.
    zvn_player_fetch_current_stream_index(m_handle, type, int32_t(id));
}

void PlayerController::fetchCurrentStreamMeta(int32_t type, StreamMetaCompletion completion) {
    uint32_t id = nextRequestId();
    {
        std::lock_guard<std::mutex> lock(m_streamMetaMutex);
        m_streamMetaRequests[id] = std::move(completion);
    }
    zvn_player_fetch_current_stream_index(m_handle, type, int32_t(id));
}

void PlayerController::addExternalSubtitle(const std::string &url, bool flag,
                                           StreamInfoCompletion completion) {
    // Stays -1 when the completion is empty, so nothing is stored and the call equals the overload
    // without one.
    int32_t id = -1;
    if (completion) {
        id = int32_t(nextRequestId());
        std::lock_guard<std::mutex> lock(m_streamInfoMutex);
        // The true marks an operation, which lets onNativeStreamOperated finish the request.
        m_streamInfoRequests[uint32_t(id)] = PendingStreamInfo{std::move(completion), true};
    }
    zvn_player_add_ext_subtitle(m_handle, url.c_str(), flag, id);
}

void PlayerController::switchStreamWithIndex(int32_t index, StreamInfoCompletion completion) {
    int32_t id = -1;
    if (completion) {
        id = int32_t(nextRequestId());
        std::lock_guard<std::mutex> lock(m_streamInfoMutex);
        // Marked as an operation for the same reason as an added subtitle: the answer to a switch
        // comes through onNativeStreamOperated.
        m_streamInfoRequests[uint32_t(id)] = PendingStreamInfo{std::move(completion), true};
    }
    zvn_player_switch_stream_by_pid(m_handle, index, id);
}

void PlayerController::setPlaybackEventCallback(std::shared_ptr<PlayerEventListener> listener) {
    // Threads that took a copy through listener() beforehand may still be calling the old listener
    // after this returns.
    std::lock_guard<std::shared_mutex> lock(m_listenerMutex);
    m_listener = std::move(listener);
}

void PlayerController::setPlaybackErrorCallback(PlayerErrorHandler handler) {
    std::lock_guard<std::mutex> lock(m_errorHandlerMutex);
    m_errorHandler = std::move(handler);
}

void PlayerController::setAdjustVideoColor(int32_t brightness, int32_t contrast, int32_t saturation) {
    if (m_handle) {
        zvn_player_set_adjust_video_color(
            m_handle, zvn_video_color_adjustment_params{brightness, contrast, saturation});
    }
}

zvn_video_color_adjustment_params PlayerController::getAdjustVideoColor() {
    if (!m_handle) {
        return {100, 100, 100};
    }
    return zvn_player_get_adjust_video_color(m_handle);
}

void PlayerController::setAudioStereo(bool enabled) {
    zvn_player_set_stereo(m_handle, enabled);
}

void PlayerController::setAudioPassthrough(bool enabled) {
    zvn_player_set_audio_passthrough(m_handle, enabled);
}

bool PlayerController::isAudioPassthroughTrack() {
    return zvn_player_is_audio_passthrough_track(m_handle);
}

std::shared_ptr<PlayerEventListener> PlayerController::listener() const {
    std::shared_lock<std::shared_mutex> lock(m_listenerMutex);
    // Returns a copy, so events are delivered without holding the lock and a listener may replace
    // itself from inside a callback.
    return m_listener;
}

PlayerErrorHandler PlayerController::errorHandler() const {
    std::lock_guard<std::mutex> lock(m_errorHandlerMutex);
    return m_errorHandler;
}

void PlayerController::onNativeStateChanged(int32_t fromState, int32_t toState) {
    // Stored before the listener is told, so code that the listener triggers already reads the new
    // state.
    m_playerState.store(toState);
    if (auto l = listener()) {
        l->onPlayStateChanged(fromState, toState);
    }
}

void PlayerController::setMainThreadPoster(MainThreadPoster poster) {
    std::lock_guard<std::mutex> lock(m_posterMutex);
    m_mainThreadPoster = std::move(poster);
}

// Queues a member function for the JavaScript thread. Without a poster the request is dropped and
// nothing is run on the calling thread.
void PlayerController::postToMainThread(void (PlayerController::*op)()) {
    MainThreadPoster poster;
    {
        std::lock_guard<std::mutex> lock(m_posterMutex);
        // Copied so that the poster is called without the lock and may be replaced meanwhile.
        poster = m_mainThreadPoster;
    }
    if (!poster) {
        return;
    }
    // The controller may be released before the job runs.
    std::weak_ptr<PlayerController> weak = weak_from_this();
    poster([weak, op] {
        // The locked pointer keeps the controller alive while the function runs. The released()
        // test is needed besides, since a released controller can still be held by others.
        if (auto self = weak.lock(); self && !self->released()) {
            ((*self).*op)();
        }
    });
}

void PlayerController::relayoutForVideoSize() {
    syncUpdateViewPos(0, 0, 0, 0);
}

void PlayerController::relayoutForSubtitleCodec() {
    // Forced, because a new codec changes the clipping and not the follow mode, which would
    // otherwise count as unchanged.
    setSubtitleFollowMode(m_appliedFollowMode, true);
}

void PlayerController::onNativeError(const zvn_error_info *error) {
    if (auto handler = errorHandler()) {
        // The handler gets a copy, so it can keep the error after the library's callback has
        // returned.
        handler(copyErrorInfo(error));
    }
}

void PlayerController::onNativeVideoSize(int32_t a, int32_t b, int32_t c) {
    // The windows are the JavaScript thread's: the relayout is posted there.
    postToMainThread(&PlayerController::relayoutForVideoSize);
    if (auto l = listener()) {
        l->onVideoSizeChanged(a, b, c);
    }
}

void PlayerController::onNativeStreamOperated(const zvn_stream_operation *operation,
                                              const zvn_error_info *error, int32_t requestId) {
    // Copied once; the completion and the listener share the result.
    auto op = copyStreamOperation(operation);
    if (requestId != -1) {
        StreamInfoCompletion completion;
        {
            std::lock_guard<std::mutex> lock(m_streamInfoMutex);
            auto it = m_streamInfoRequests.find(uint32_t(requestId));
            // A fetch's id waits for its own answer; an add or a switch is
            // answered here, once.
            if (it != m_streamInfoRequests.end() && it->second.operation) {
                // Moved out and erased under the lock but called after it, so a completion can
                // start another request without blocking on the same mutex. A repeated answer
                // finds no entry.
                completion = std::move(it->second.completion);
                m_streamInfoRequests.erase(it);
            }
        }
        if (completion) {
            completion(op->info, copyErrorInfo(error));
        }
    }
    // The listener hears of the operation even when a completion has already received the answer.
    if (auto l = listener()) {
        l->onStreamOperated(op);
    }
}

void PlayerController::onNativeViewDetached(int32_t requestId) {
    if (requestId == -1) {
        return;
    }
    std::function<void()> action;
    {
        std::lock_guard<std::mutex> lock(m_viewDetachMutex);
        auto it = m_viewDetachRequests.find(uint32_t(requestId));
        if (it != m_viewDetachRequests.end()) {
            // Taken out before it is run, so the action happens once and without the lock, and may
            // itself add a request.
            action = std::move(it->second);
            m_viewDetachRequests.erase(it);
        }
    }
    if (action) {
        action();
    }
}

namespace {
// Subtitle codecs whose pictures are not clipped in follow mode 9.
bool unclippedSubtitleCodec(int32_t code) {
    switch (code) {
    case 94210:
    case 94213:
    case 94217:
    case 94225:
    case 94227:
    case 94228:
    case 94231:
        return true;
    default:
        return false;
    }
}

// Removes a request and returns what was stored. An unknown or already answered id gives a default
// value, whose empty completion the callers test for, so late and repeated answers are ignored.
template <typename Map, typename Mutex> auto takeRequest(Map &map, Mutex &mutex, int32_t requestId) {
    std::lock_guard<Mutex> lock(mutex);
    typename Map::mapped_type out{};
    auto it = map.find(uint32_t(requestId));
    if (it != map.end()) {
        out = std::move(it->second);
        map.erase(it);
    }
    return out;
}
} // namespace

void PlayerController::onNativeSubtitleCodec(int32_t code) {
    // Stored before the relayout is posted, so the job finds the new value.
    m_clipForFollowMode9.store(!unclippedSubtitleCodec(code));
    postToMainThread(&PlayerController::relayoutForSubtitleCodec);
}

void PlayerController::onNativeStreamIndex(int32_t index, const zvn_error_info *error, int32_t requestId) {
    if (auto completion = takeRequest(m_streamIndexRequests, m_streamIndexMutex, requestId)) {
        completion(index, copyErrorInfo(error));
    }
}

void PlayerController::onNativeStreamInfo(const zvn_track_info *track, const zvn_error_info *error,
                                          int32_t requestId) {
    // The operation mark is not looked at here: an add or a switch answered this way is finished
    // too, and a later onNativeStreamOperated with that id calls no completion.
    if (auto pending = takeRequest(m_streamInfoRequests, m_streamInfoMutex, requestId); pending.completion) {
        pending.completion(copyTrackInfo(track), copyErrorInfo(error));
    }
}

void PlayerController::onNativeStreamMeta(const zvn_stream_meta *meta, const zvn_error_info *error,
                                          int32_t requestId) {
    if (auto completion = takeRequest(m_streamMetaRequests, m_streamMetaMutex, requestId)) {
        completion(copyStreamMeta(meta), copyErrorInfo(error));
    }
}

// Adds up the three maps, locking one after another, so the sum is not a snapshot of a single
// moment while other threads add or answer requests. Waiting view detachments are not counted.
size_t PlayerController::pendingRequests() const {
    size_t n = 0;
    {
        std::lock_guard<std::mutex> lock(m_streamInfoMutex);
        n += m_streamInfoRequests.size();
    }
    {
        std::lock_guard<std::mutex> lock(m_streamIndexMutex);
        n += m_streamIndexRequests.size();
    }
    {
        std::lock_guard<std::mutex> lock(m_streamMetaMutex);
        n += m_streamMetaRequests.size();
    }
    return n;
}
