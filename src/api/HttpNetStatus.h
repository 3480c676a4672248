// The relay link's figures sent with a congestion report.
#pragma once

#include <cstdint>

struct HttpNetStatus {
    int32_t sendStatus = 0;
    int32_t recvStatus = 0;
    int32_t recvTotal = 0;
    int32_t recvRate = 0;
    int32_t sendTotal = 0;
    int32_t sendRate = 0;
};
