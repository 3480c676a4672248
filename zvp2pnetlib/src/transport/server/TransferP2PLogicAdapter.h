// The P2P logic manager behind the transfer service: each logic it creates
// is the service's P2P logic of side "nas", and the hole puncher hands every
// path it punches to createServerConnection.
#pragma once

#include <optional>

#include "p2p/controller/P2PAccessSettings.h"
#include "p2p/logic/P2PLogicImpl.h"
#include "transport/server/TransferP2PLogic.h"

namespace ZVN {

// hooks: as for any P2P logic (the gateway's for signalling protocol 0).
// access: an access configuration known before start (otherwise it comes
// through the gateway signalling).
TransferP2PLogicManagerMaker transferP2PLogicManager(p2sp::P2PLogicHooks hooks = {},
                                                     std::optional<p2sp::P2PAccessSettings> access = {});

} // namespace ZVN
