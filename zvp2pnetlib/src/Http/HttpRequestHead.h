// The head of an HTTP/1.1 request as the clients put it on the wire, one
// builder for all of them. Stateless; any thread.
#pragma once

#include <string>

namespace p2sp {

// The request line "<method> <url> HTTP/1.1", each field as "<name>: <value>"
// in the order fields yields them, and the empty line. fields is any range of
// name and value pairs: a StrCaseMap, or an array whose order is fixed by hand.
template <typename Fields>
std::string buildRequestHead(const std::string &method, const std::string &url, const Fields &fields) {
    std::string head;
    head.reserve(256);
    head.append(method).append(" ").append(url).append(" HTTP/1.1\r\n");
    for (const auto &field : fields) {
        head.append(field.first).append(": ").append(field.second).append("\r\n");
    }
    head.append("\r\n");
    return head;
}

} // namespace p2sp
