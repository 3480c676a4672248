// Two network namespaces of one test joined by a veth pair: a NAS side and an
// app side, each with its loopback up and one address on the pair. Both are
// removed with the object. Needs root and iproute2.
#pragma once

#include <memory>
#include <string>

#include "TestSupport.h"

namespace testsupport {

class VethPair {
public:
    VethPair();
    bool ok() const { return m_ok; }

    NetNamespace nas{"zvn"};
    NetNamespace app{"zva"};
    const std::string nasIp = "10.77.0.1";
    const std::string appIp = "10.77.0.2";

private:
    bool m_ok = false;
};

} // namespace testsupport
