#pragma once

// A client of the transport against the test server on loopback, with settings that point every
// origin of both environments at it, and the SOAP pieces the replies are made of.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "ra/transport.h"
#include "test_server.h"

namespace vellum::core::ra::test {

inline const std::string success_status =
    R"(<c:Status xmlns:c="urn:be:fgov:ehealth:commons:core:v2"><c:StatusCode Value="urn:be:fgov:ehealth:2.0:status:Success"/></c:Status>)";

inline std::string envelope(const std::string& body)
{
    return R"(<soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/"><soap:Body>)" + body +
           "</soap:Body></soap:Envelope>";
}

class Transport : public ::testing::Test {
protected:
    Transport() : tls(write_tls_files(dir, "sim")), server(tls) {}

    RaSettings settings(Environment env = Environment::production) const
    {
        RaSettings s;
        s.services_production = server.origin();
        s.services_acceptance = server.origin() + "/acc";
        s.web_production = server.origin() + "/web";
        s.web_acceptance = server.origin() + "/webacc";
        s.ca_file = tls.ca.string();
        s.connect_timeout = std::chrono::seconds(5);
        s.stall_limit = std::chrono::seconds(1);
        (void)env;
        return s;
    }

    RaClient client(Environment env = Environment::production) const
    {
        auto c = build_http_client(env, settings(env));
        EXPECT_TRUE(c);
        return *c;
    }

    TempDir dir;
    TlsFiles tls;
    TestServer server;
};

} // namespace vellum::core::ra::test
