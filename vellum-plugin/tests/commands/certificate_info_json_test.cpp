// The CertificateInfo reply record.

#include <gtest/gtest.h>

#include "commands/certificate_info_json.h"

namespace vellum::plugin {
namespace {

using core::ra::CertificateInfo;

TEST(CertificateInfoJson, KeysInOrderNullsKept)
{
    CertificateInfo full;
    full.requested_date = "2026-01-05T09:07:03.000Z";
    full.public_key_identifier = "AB01";
    full.authentication_certificate_status = "VALID_ACTIVE";
    full.etk_status = "WAIT_FOR_ACTIVATION";
    full.automatically_validated = true;
    full.revocable = true;
    full.replacement_period_start_date = " 2028-10-06T09:07:03Z";
    full.serial_number = "12";
    full.dn = "CN=\"Dr, X\",C=BE";
    full.issuer_dn = "CN=CA";
    full.valid_not_before = "2026-01-05T09:07:03.000Z";
    full.valid_not_after = "2029-01-04T09:07:03.000Z";
    full.base_service_usages = {"A", "B"};
    EXPECT_EQ(certificate_info_json(full).dump(),
              R"({"requestedDate":"2026-01-05T09:07:03.000Z","publicKeyIdentifier":"AB01",)"
              R"("authenticationCertificateStatus":"VALID_ACTIVE","etkStatus":"WAIT_FOR_ACTIVATION",)"
              R"("automaticallyValidated":true,"revocable":true,"replaceable":false,)"
              R"("replacementPeriodStartDate":" 2028-10-06T09:07:03Z","serialNumber":"12",)"
              R"("dn":"CN=\"Dr, X\",C=BE","issuerDn":"CN=CA","validNotBefore":"2026-01-05T09:07:03.000Z",)"
              R"("validNotAfter":"2029-01-04T09:07:03.000Z","baseServiceUsages":["A","B"]})");

    EXPECT_EQ(certificate_info_json(CertificateInfo{}).dump(),
              R"({"requestedDate":null,"publicKeyIdentifier":"","authenticationCertificateStatus":"",)"
              R"("etkStatus":"","automaticallyValidated":false,"revocable":false,"replaceable":false,)"
              R"("replacementPeriodStartDate":null,"serialNumber":null,"dn":null,"issuerDn":null,)"
              R"("validNotBefore":null,"validNotAfter":null,"baseServiceUsages":[]})");
}

} // namespace
} // namespace vellum::plugin
