// The CertificateInfo reply record.

#include <gtest/gtest.h>

#include "commands/certificate_info_json.h"
#include "ra/certra.h"

namespace vellum::plugin {
namespace {

using core::ra::CertificateInfo;

// The dump is compared as one exact string, so both the key order and the per-key shape are fixed.
// Unset optional fields print null, while the plain strings print "" and the flags print false.
TEST(CertificateInfoJson, KeysInOrderNullsKept)
{
    CertificateInfo full;
    full.requested_date = "2026-01-05T09:07:03.000Z";
    full.public_key_identifier = "AB01";
    full.authentication_certificate_status = "VALID_ACTIVE";
    full.etk_status = "WAIT_FOR_ACTIVATION";
    full.automatically_validated = true;
    full.revocable = true;
    // The leading space survives into the JSON, which shows the value is copied without trimming
    // or date parsing.
    full.replacement_period_start_date = " 2028-10-06T09:07:03Z";
    full.serial_number = "12";
    // The quotes in the DN are escaped by the JSON dump and the comma stays inside the string, so
    // the DN passes through as one opaque value.
    full.dn = "CN=\"Dr, X\",C=BE";
    full.issuer_dn = "CN=CA";
    full.valid_not_before = "2026-01-05T09:07:03.000Z";
    full.valid_not_after = "2029-01-04T09:07:03.000Z";
    full.base_service_usages = {"A", "B"};
    // replaceable is never set here, so it shows as false even though revocable is true.
    EXPECT_EQ(certificate_info_json(full).dump(),
              R"({"requestedDate":"2026-01-05T09:07:03.000Z","publicKeyIdentifier":"AB01",)"
              R"("authenticationCertificateStatus":"VALID_ACTIVE","etkStatus":"WAIT_FOR_ACTIVATION",)"
              R"("automaticallyValidated":true,"revocable":true,"replaceable":false,)"
              R"("replacementPeriodStartDate":" 2028-10-06T09:07:03Z","serialNumber":"12",)"
              R"("dn":"CN=\"Dr, X\",C=BE","issuerDn":"CN=CA","validNotBefore":"2026-01-05T09:07:03.000Z",)"
              R"("validNotAfter":"2029-01-04T09:07:03.000Z","baseServiceUsages":["A","B"]})");

    // A default record shows which fields are optional: requestedDate, replacementPeriodStartDate,
    // serialNumber, the DNs and the validity dates print null. publicKeyIdentifier and both status
    // strings print "", and baseServiceUsages prints an empty array.
    EXPECT_EQ(certificate_info_json(CertificateInfo{}).dump(),
              R"({"requestedDate":null,"publicKeyIdentifier":"","authenticationCertificateStatus":"",)"
              R"("etkStatus":"","automaticallyValidated":false,"revocable":false,"replaceable":false,)"
              R"("replacementPeriodStartDate":null,"serialNumber":null,"dn":null,"issuerDn":null,)"
              R"("validNotBefore":null,"validNotAfter":null,"baseServiceUsages":[]})");
}

// The reply texts of list_certificates and certificate_status in the shape eHealth publishes:
// CertificateInfo in the protocol namespace, its entity, contact data and an ETK registration
// under way among its core children.
TEST(CertificateInfoJson, FromThePublishedReplies)
{
    // Besides the mapped fields, the sample carries CertificateEntity and ContactData children.
    // The expected JSON has no keys for them, so the parse leaves them out.
    const std::string info =
        "<v2:CertificateInfo><core:RequestedDate>2026-01-05T09:07:03.000Z</core:RequestedDate>"
        "<core:PublicKeyIdentifier>0123456789ABCDEF0123456789ABCDEF01234567</core:PublicKeyIdentifier>"
        "<core:CertificateEntity EntityType=\"NaturalPerson\"><core:CertificateIdentifier><core:Actor>"
        "<common:Id Type=\"SSIN\">85073003328</common:Id><common:FirstName>Alice</common:FirstName>"
        "<common:Name>Tester</common:Name></core:Actor></core:CertificateIdentifier></core:CertificateEntity>"
        "<core:AuthenticationCertificateStatus>VALID_ACTIVE</core:AuthenticationCertificateStatus>"
        "<core:ETKStatus>IN_REQUEST</core:ETKStatus><core:AutomaticallyValidated>true</core:AutomaticallyValidated>"
        "<core:AuthenticationCertificateDetails><core:SerialNumber>4242</core:SerialNumber>"
        "<core:DN>CN=SSIN=85073003328,C=BE</core:DN><core:IssuerDN>CN=CA,C=BE</core:IssuerDN>"
        "<core:ValidNotBefore>2026-01-05T09:06:03.000Z</core:ValidNotBefore>"
        "<core:ValidNotAfter>2029-01-04T09:06:03.000Z</core:ValidNotAfter></core:AuthenticationCertificateDetails>"
        "<core:Revocable>true</core:Revocable><core:Replaceable>false</core:Replaceable>"
        "<core:ReplacementPeriodStartDate>2028-10-06T09:06:03.000Z</core:ReplacementPeriodStartDate>"
        "<core:ContactData><core:EmailPrivate>dr@example.be</core:EmailPrivate>"
        "<core:PhonePrivate>025550101</core:PhonePrivate></core:ContactData>"
        "<core:BaseServiceUsage>U1</core:BaseServiceUsage></v2:CertificateInfo>";
    // Builds a success envelope around count copies of the same CertificateInfo. The response
    // element name is spliced into both its opening and closing tag.
    const auto reply = [&](const std::string& response, int count) {
        std::string infos;
        for (int i = 0; i < count; ++i)
            infos += info;
        return "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
               "xmlns:common=\"urn:be:fgov:ehealth:commons:core:v2\"><soapenv:Body><v2:" +
               response +
               " xmlns:v2=\"urn:be:fgov:ehealth:certra:protocol:v2\" xmlns:core=\"urn:be:fgov:ehealth:certra:core:v2\" "
               "Id=\"_r1\" InResponseTo=\"_q1\" IssueInstant=\"2026-01-05T09:07:03.042Z\"><common:Status>"
               "<common:StatusCode Value=\"urn:be:fgov:ehealth:2.0:status:Success\"/></common:Status>" +
               infos + "</v2:" + response + "></soapenv:Body></soapenv:Envelope>";
    };
    // Every value is the element text taken verbatim, including the "true"/"false" elements turned
    // into JSON booleans.
    const std::string json =
        R"({"requestedDate":"2026-01-05T09:07:03.000Z","publicKeyIdentifier":"0123456789ABCDEF0123456789ABCDEF01234567",)"
        R"("authenticationCertificateStatus":"VALID_ACTIVE","etkStatus":"IN_REQUEST","automaticallyValidated":true,)"
        R"("revocable":true,"replaceable":false,"replacementPeriodStartDate":"2028-10-06T09:06:03.000Z",)"
        R"("serialNumber":"4242","dn":"CN=SSIN=85073003328,C=BE","issuerDn":"CN=CA,C=BE",)"
        R"("validNotBefore":"2026-01-05T09:06:03.000Z","validNotAfter":"2029-01-04T09:06:03.000Z",)"
        R"("baseServiceUsages":["U1"]})";

    // Two copies in the reply must come back as two identical JSON objects, in document order.
    auto listed = core::ra::read_checked_reply(reply("GetCertificateInfoForCitizenResponse", 2));
    ASSERT_TRUE(listed) << listed.error().message();
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& element : core::ra::certificate_info_elements(listed->response))
        list.push_back(certificate_info_json(core::ra::parse_certificate_info(element)));
    EXPECT_EQ(list.dump(), "[" + json + "," + json + "]");

    // The status reply holds one CertificateInfo. require_certificate_info must find it, and it
    // must map to the same JSON as each listed item.
    auto status = core::ra::read_checked_reply(reply("GetCertificateInfoForAuthenticationCertificateResponse", 1));
    ASSERT_TRUE(status) << status.error().message();
    auto element = core::ra::require_certificate_info(status->response);
    ASSERT_TRUE(element) << element.error().message();
    EXPECT_EQ(certificate_info_json(core::ra::parse_certificate_info(*element)).dump(), json);
}

} // namespace
} // namespace vellum::plugin
