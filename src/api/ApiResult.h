// The outcome of one cloud service call, handed to its callback.
#pragma once

#include <cstdint>
#include <string>

namespace ZVN {

enum API_MSG_CODE : int32_t {
    API_SUCCESS = 0,
    // The request failed on the network (connection, time-out, TLS, closed),
    // or could not be built.
    API_NETWORK_ERROR = 1,
    // The cloud refused the request (reply "code" other than 200).
    API_REFUSED = 2,
    // The reply or its data cannot be read.
    API_PARSE_ERROR = 3,
};

class ApiResult {
public:
    ApiResult() = default;
    ApiResult(API_MSG_CODE code, std::string message) : m_code(code), m_message(std::move(message)) {}
    virtual ~ApiResult() = default;

    static ApiResult error(API_MSG_CODE code, std::string message) {
        return ApiResult(code, std::move(message));
    }
    static ApiResult success() { return ApiResult(API_SUCCESS, std::string()); }

    void setMsg(API_MSG_CODE code, std::string message) {
        m_code = code;
        m_message = std::move(message);
    }
    API_MSG_CODE getCode() const { return m_code; }
    std::string getMessage() const { return m_message; }

private:
    API_MSG_CODE m_code = API_SUCCESS;
    std::string m_message;
};

} // namespace ZVN
