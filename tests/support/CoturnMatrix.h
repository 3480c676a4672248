// The NAT matrix with coturn answering on both STUN addresses, for the
// namespace tests of detection (skipped without root).
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "NatMatrix.h"
#include "StunServer.h"
#include "TestSupport.h"

// coturn's port (and port + 1) on both addresses.
constexpr int kMatrixCoturnPort = 5478;

class CoturnMatrixTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root: the NAT matrix is built from network namespaces";
        }
        ASSERT_TRUE(testsupport::haveTool("turnserver", "coturn"));
        m_matrix = std::make_unique<testsupport::NatMatrix>();
        ASSERT_TRUE(m_matrix->ok());
        m_coturn = std::make_unique<testsupport::StunServer>(
            testsupport::StunServer::Kind::Coturn,
            std::vector<std::string>{testsupport::NatMatrix::kStunIp1, testsupport::NatMatrix::kStunIp2},
            kMatrixCoturnPort, m_matrix->ns(testsupport::NatMatrix::Host::Stun));
    }
    std::unique_ptr<testsupport::NatMatrix> m_matrix;
    std::unique_ptr<testsupport::StunServer> m_coturn;
};
