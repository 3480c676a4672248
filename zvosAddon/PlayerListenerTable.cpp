// The listener table handed to the player library. Each entry finds its
// controller through the registry by the handle the library passes last; a
// handle no longer registered (player torn down) is ignored.
#include "PlayerController.h"

namespace {

void onStateChanged(int32_t fromState, int32_t toState, zvn_player_handle handle) {
    if (auto controller = findPlayer(handle)) {
        controller->onNativeStateChanged(fromState, toState);
    }
}

zvn_player_listener makeTable() {
    zvn_player_listener table{};
    table.on_state_changed = onStateChanged;
    return table;
}

} // namespace

const zvn_player_listener &playerListenerTable() {
    static const zvn_player_listener table = makeTable();
    return table;
}
