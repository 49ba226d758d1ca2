#pragma once

// A request the simulator accepted, and the product's certificate fetch watched as it polls:
// the pauses between getCertificate attempts are recorded instead of slept, each with how many
// calls the simulator had answered when it began, and the progress steps in their order.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "core/secret.h"
#include "flow/request.h"
#include "sim_harness.h"

namespace vellum::sim::testing {

inline constexpr const char* kNotYet = "the certificate has not been delivered by eHealth yet; try again later";

// A pause as the fetch sees it: its length and how many getCertificate calls the simulator had
// answered when it began.
struct SeenPause {
    std::chrono::milliseconds length;
    std::size_t calls_before;
};

class SimulatedFetchTest : public TrustingSimulatorTest {
protected:
    SimulatedFetchTest();

    // The fetch builds its own client from the environment, as the product does.
    void SetUp() override;

    // The getCertificate calls the simulator answered for the request last submitted.
    std::size_t get_certificate_calls();

    // A request the simulator accepted, delivered after that many getCertificate calls (or
    // left for manual validation).
    core::flow::CertificateRequest submit(int deliver_after, bool manual = false);

    core::flow::Pause recorder();
    core::flow::ProgressReporter progress();

    // As many attempts as asked, each pause of the policy's interval and between two attempts.
    void expect_polled(unsigned attempts, std::chrono::milliseconds interval);

    std::string m_pki;
    std::vector<SeenPause> m_pauses;
    std::vector<std::string> m_steps;
    const core::SecretString m_password{"correct horse 1"};
};

} // namespace vellum::sim::testing
