// Static HTTP tables: reason phrases of status codes, media types of files.
#pragma once

#include <string>

namespace p2sp {

class HttpConst {
public:
    // The reason phrase of status; "Internal Server Error" for any code not in
    // the table (500 included). The text lives for the whole process.
    static const char *getHttpStatusMessage(int status);

    // The media type for the extension after the last "." of name (ignoring
    // ASCII case); "text/plain" without or for an unknown extension. The
    // reference lives for the whole process. name must not be null.
    static const std::string &getHttpContentType(const char *name);

private:
    HttpConst() = delete;
};

} // namespace p2sp
