// Sessions on several host threads reach the process certificate at the
// same moment: it is made once and every session sees the same one.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dtls/dtls.h"
#include "dtls/dtls_certificate.h"
#include "support/test_session.h"

using namespace rtcpeer_test;

TEST(DtlsThreads, ProcessCertificateMadeOnce) {
    constexpr int kThreads = 8;
    std::vector<std::string> fingerprints(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([i, &fingerprints] {
            if (i % 2) {
                // The fingerprint path, without a DTLS object.
                const rtcpeer::DtlsCredentials* c = rtcpeer::GetDtlsCredentials("", "");
                fingerprints[i] =
                    c ? rtcpeer::CertificateFingerprint(c->certificate, EVP_sha256()) : "";
                return;
            }
            TestSession session;
            session.CreateDtls();
            fingerprints[i] = session.GetDtls()->GetLocalFingerprint();
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    std::set<std::string> distinct(fingerprints.begin(), fingerprints.end());
    ASSERT_EQ(distinct.size(), 1u);
    EXPECT_EQ(distinct.begin()->size(), 95u);
}
