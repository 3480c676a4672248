#include "interface/JsonUtil.h"

#include <memory>

namespace ZVN {

bool parseJsonText(const std::string &text, Json::Value &root) {
    root = Json::Value();
    try {
        Json::CharReaderBuilder builder;
        builder["allowComments"] = true;
        builder["collectComments"] = false;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        std::string errors;
        if (reader->parse(text.data(), text.data() + text.size(), &root, &errors)) {
            return true;
        }
    } catch (const std::exception &) {
        // The reader throws past its nesting limit.
    }
    root = Json::Value();
    return false;
}

std::string toCompactJson(const Json::Value &value) {
    // FastWriter's output is the wire form: compact, sorted, "\n" at the end.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Json::FastWriter writer;
    return writer.write(value);
#pragma GCC diagnostic pop
}

} // namespace ZVN
