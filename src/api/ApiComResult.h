// The outcome of one gateway request, handed to its callback.
#pragma once

#include <cstdint>
#include <string>

namespace ZVN {

enum API_COM_MSG_CODE : int32_t {
    API_COM_SUCCESS = 0,
    // The request was not built or failed on the network.
    API_COM_NETWORK_ERROR = 1,
    // The gateway's reply carries a "code" other than 0, or no integer "code".
    API_COM_REFUSED = 2,
    // The reply cannot be opened or parsed.
    API_COM_PARSE_ERROR = 3,
};

class ApiComResult {
public:
    ApiComResult() = default;
    ApiComResult(API_COM_MSG_CODE code, std::string message) : m_code(code), m_message(std::move(message)) {}

    static ApiComResult error(API_COM_MSG_CODE code, std::string message) {
        return ApiComResult(code, std::move(message));
    }
    static ApiComResult success() { return ApiComResult(API_COM_SUCCESS, std::string()); }

    void setMsg(API_COM_MSG_CODE code, std::string message) {
        m_code = code;
        m_message = std::move(message);
    }
    API_COM_MSG_CODE getCode() const { return m_code; }
    const std::string &getMessage() const { return m_message; }

private:
    API_COM_MSG_CODE m_code = API_COM_SUCCESS;
    std::string m_message;
};

} // namespace ZVN
