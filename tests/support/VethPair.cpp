#include "VethPair.h"

namespace testsupport {

VethPair::VethPair() {
    if (!nas.ok() || !app.ok()) {
        return;
    }
    // Made inside the NAS side with its peer end placed in the app side, so
    // the interface names never meet in this namespace.
    m_ok = nas.ip("link set lo up") && app.ip("link set lo up") &&
           nas.ip("link add veth0 type veth peer name veth1 netns " + app.name()) &&
           nas.ip("addr add " + nasIp + "/24 dev veth0") && app.ip("addr add " + appIp + "/24 dev veth1") &&
           nas.ip("link set veth0 up") && app.ip("link set veth1 up");
}

} // namespace testsupport
