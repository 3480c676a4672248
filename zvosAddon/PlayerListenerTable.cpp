// The listener table handed to the player library. Each entry finds its
// controller through the registry by the handle the library passes last; a
// handle no longer registered (player torn down) is ignored. Entries run on
// the library's threads.
#include "PlayerController.h"

namespace {

// Runs op on the controller's current listener, if any. The counted copy
// keeps the listener alive while the operation runs.
template <typename Op> void toListener(zvn_player_handle handle, Op op) {
    // Kept in a local until op has returned, so the lookup result outlasts the whole call.
    if (auto controller = findPlayer(handle)) {
        // Fetched anew for each event, so a replaced listener takes effect from the next event on,
        // and a player without one drops the event.
        if (auto listener = controller->listener()) {
            op(*listener);
        }
    }
}

// For events that the controller handles itself, whether or not a listener is set. The operation
// runs before the entry returns, so it may use the library's record pointers, which are valid only
// during that call.
template <typename Op> void toController(zvn_player_handle handle, Op op) {
    if (auto controller = findPlayer(handle)) {
        op(*controller);
    }
}

// The lambdas given to the table capture nothing, so the handle argument is their only link to a
// player. The inner lambdas do capture, but they are run at once and not stored.
zvn_player_listener makeTable() {
    using L = PlayerEventListener;
    using C = PlayerController;
    using H = zvn_player_handle;
    // Zeroed first, so an entry that is not assigned below is null rather than garbage.
    zvn_player_listener t{};
    t.on_first_frame = [](H h) { toListener(h, [](L &l) { l.onPlayFirstFrame(); }); };
    t.on_auto_play_start = [](H h) { toListener(h, [](L &l) { l.onAutoPlayStart(); }); };
    t.on_audio_passthrough_setup = [](bool v, H h) {
        toListener(h, [v](L &l) { l.onAudioPassthroughSetup(v); });
    };
    t.on_loading_begin = [](H h) { toListener(h, [](L &l) { l.onLoadingBegin(); }); };
    t.on_loading_end = [](H h) { toListener(h, [](L &l) { l.onLoadingEnd(); }); };
    t.on_loading_progress = [](int64_t a, double b, H h) {
        toListener(h, [a, b](L &l) { l.onLoadingProgress(a, b); });
    };
    t.on_download_speed = [](float v, H h) { toListener(h, [v](L &l) { l.onPlayDownloadSpeed(v); }); };
    t.on_stream_prepared = [](H h) { toListener(h, [](L &l) { l.onStreamPrepared(); }); };
    t.on_media_info = [](const zvn_media_info *m, H h) {
        if (auto controller = findPlayer(h)) {
            if (auto listener = controller->listener()) {
                // The copy is made only when a listener exists. copyMediaInfo does not return
                // null, even for a null record, so it can be dereferenced; the copy lives until
                // the listener returns.
                listener->onMediaInfoInitialized(*copyMediaInfo(m));
            }
        }
    };
    t.on_completed = [](H h) { toListener(h, [](L &l) { l.onPlayCompleted(); }); };
    t.on_seek_start = [](bool v, H h) { toListener(h, [v](L &l) { l.onPlaySeekStart(v); }); };
    t.on_seek_completed = [](bool v, H h) { toListener(h, [v](L &l) { l.onPlaySeekCompleted(v); }); };
    t.on_position = [](int32_t v, H h) { toListener(h, [v](L &l) { l.onPlayPositionUpdated(v); }); };
    t.on_buffer_position = [](int32_t v, H h) {
        toListener(h, [v](L &l) { l.onPlayBufferPositionUpdated(v); });
    };
    t.on_state_changed = [](int32_t from, int32_t to, H h) {
        toController(h, [from, to](C &c) { c.onNativeStateChanged(from, to); });
    };
    t.on_error = [](const zvn_error_info *e, H h) { toController(h, [e](C &c) { c.onNativeError(e); }); };
    t.on_video_size = [](int32_t a, int32_t b, int32_t c, H h) {
        // The controller is named ctl here because c is already the third number.
        toController(h, [a, b, c](C &ctl) { ctl.onNativeVideoSize(a, b, c); });
    };
    t.on_stream_switched = [](const zvn_track_info *track, H h) {
        if (auto controller = findPlayer(h)) {
            if (auto listener = controller->listener()) {
                // The listener receives a shared copy and may hold it after the library has reused
                // its own record.
                listener->onStreamSwitchCompleted(copyTrackInfo(track));
            }
        }
    };
    t.on_stream_operated = [](const zvn_stream_operation *op, const zvn_error_info *e, int32_t id, H h) {
        // The operation and error records go on as raw pointers, so the controller has to copy
        // what it needs before it returns.
        toController(h, [op, e, id](C &c) { c.onNativeStreamOperated(op, e, id); });
    };
    // The id must arrive unchanged: retireSubtitleWindow files its clean-up under the same id it
    // gives the library.
    t.on_view_detached = [](int32_t id, H h) { toController(h, [id](C &c) { c.onNativeViewDetached(id); }); };
    // Copies the entry assigned just above, so the order matters: placed earlier, it would copy a
    // null.
    t.on_subview_detached = t.on_view_detached;
    t.on_stream_index = [](int32_t index, const zvn_error_info *e, int32_t id, H h) {
        toController(h, [index, e, id](C &c) { c.onNativeStreamIndex(index, e, id); });
    };
    t.on_stream_info = [](const zvn_track_info *track, const zvn_error_info *e, int32_t id, H h) {
        toController(h, [track, e, id](C &c) { c.onNativeStreamInfo(track, e, id); });
    };
    t.on_stream_meta = [](const zvn_stream_meta *meta, const zvn_error_info *e, int32_t id, H h) {
        toController(h, [meta, e, id](C &c) { c.onNativeStreamMeta(meta, e, id); });
    };
    t.on_event30 = [](H h) { toListener(h, [](L &l) { l.onLibraryEvent30(); }); };
    t.on_event31 = [](int32_t a, int64_t b, bool c, H h) {
        toListener(h, [a, b, c](L &l) { l.onLibraryEvent31(a, b, c); });
    };
    t.on_network_state = [](int32_t v, H h) { toListener(h, [v](L &l) { l.onNetWorkStateChange(v); }); };
    // The text argument is dropped; the controller receives the code alone.
    t.on_subtitle_codec = [](const char *, int32_t code, H h) {
        toController(h, [code](C &c) { c.onNativeSubtitleCodec(code); });
    };
    t.on_render_mode = [](int32_t v, H h) { toListener(h, [v](L &l) { l.onRenderModeChanged(v); }); };
    return t;
}

} // namespace

const zvn_player_listener &playerListenerTable() {
    // Built on first use, which the language makes safe when several threads arrive at once. The
    // table then keeps one address until the program ends, so every player can share it.
    static const zvn_player_listener table = makeTable();
    return table;
}
