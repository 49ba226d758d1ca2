// encode_keystore and inspect_keystore_file of a final keystore (authentication entry with
// its CA, ETK entry), each next to the raw OpenSSL calls it is built on, on the same input.
// Prints the ratios of CPU time (targets: writing at most 1.1, inspection at most 1.3).

#include <benchmark/benchmark.h>

#include <string>

#include "../../tests/crypto/test_support.h"
#include "../ratio_report.h"
#include "crypto/keystore_reader.h"
#include "crypto/keystore_writer.h"

namespace {

using namespace vellum::core;
using namespace vellum::core::crypto;

constexpr const char* password = "bench-password";

struct Input {
    PrivateKey ca_key = test::rsa_key();
    Certificate ca = test::make_certificate(ca_key, {.subject_cn = "CA", .serial = 1, .ca = true});
    PrivateKey auth_key = test::rsa_key();
    Certificate issued = test::make_certificate(
        auth_key, {.subject_cn = "SSIN=1", .serial = 2, .issuer = ca.get(), .issuer_key = ca_key.get()});
    PrivateKey etk_key = test::rsa_key();
    Certificate etk = test::make_certificate(
        etk_key, {.subject_cn = "SSIN=1", .serial = 3, .issuer = issued.get(), .issuer_key = auth_key.get()});
    std::vector<KeystoreEntry> entries{{"Authentication", {ca}, auth_key, issued}, {"3", {issued, ca}, etk_key, etk}};
    Bytes keystore = encode_keystore(password, entries).value();
};

const Input& input()
{
    static const Input in;
    return in;
}

void encode_keystore_bench(benchmark::State& state)
{
    const Input& in = input();
    for (auto _ : state) {
        auto bytes = encode_keystore(password, in.entries);
        benchmark::DoNotOptimize(bytes);
    }
}

// The same file made directly with the PKCS#12 building blocks (what PKCS12_create does, for
// two keys), then i2d_PKCS12.
void raw_pkcs12_create_bench(benchmark::State& state)
{
    const Input& in = input();
    ensure_providers();
    for (auto _ : state) {
        STACK_OF(PKCS12_SAFEBAG)* certs = nullptr;
        STACK_OF(PKCS12_SAFEBAG)* keys = nullptr;
        STACK_OF(PKCS7)* safes = nullptr;
        for (const KeystoreEntry& e : in.entries) {
            unsigned char id[EVP_MAX_MD_SIZE];
            unsigned int id_len = 0;
            X509_digest(e.certificate.get(), EVP_sha1(), id, &id_len);
            PKCS12_SAFEBAG* bag = PKCS12_add_cert(&certs, e.certificate.get());
            PKCS12_add_friendlyname_asc(bag, e.alias.c_str(), -1);
            PKCS12_add_localkeyid(bag, id, static_cast<int>(id_len));
            for (const Certificate& c : e.chain)
                PKCS12_add_cert(&certs, c.get());
        }
        PKCS12_add_safe(&safes, certs, NID_pbe_WithSHA1And40BitRC2_CBC, 2048, password);
        for (const KeystoreEntry& e : in.entries) {
            unsigned char id[EVP_MAX_MD_SIZE];
            unsigned int id_len = 0;
            X509_digest(e.certificate.get(), EVP_sha1(), id, &id_len);
            PKCS12_SAFEBAG* bag = PKCS12_add_key(&keys, e.key.get(), 0, 2048, NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
                                                 password);
            PKCS12_add_friendlyname_asc(bag, e.alias.c_str(), -1);
            PKCS12_add_localkeyid(bag, id, static_cast<int>(id_len));
        }
        PKCS12_add_safe(&safes, keys, -1, 0, nullptr);
        PKCS12* p12 = PKCS12_add_safes(safes, NID_pkcs7_data);
        unsigned char salt[16] = {};
        PKCS12_set_mac(p12, password, -1, salt, sizeof salt, 2048, EVP_sha256());
        unsigned char* der = nullptr;
        const int len = i2d_PKCS12(p12, &der);
        benchmark::DoNotOptimize(len);
        OPENSSL_free(der);
        PKCS12_free(p12);
        sk_PKCS7_pop_free(safes, PKCS7_free);
        sk_PKCS12_SAFEBAG_pop_free(certs, PKCS12_SAFEBAG_free);
        sk_PKCS12_SAFEBAG_pop_free(keys, PKCS12_SAFEBAG_free);
    }
}

void inspect_keystore_bench(benchmark::State& state)
{
    const Input& in = input();
    for (auto _ : state) {
        auto contents = inspect_keystore_file(in.keystore, password);
        if (!contents)
            state.SkipWithError("inspection failed");
        benchmark::DoNotOptimize(contents);
    }
}

void raw_pkcs12_parse_twice_bench(benchmark::State& state)
{
    const Input& in = input();
    ensure_providers();
    for (auto _ : state) {
        for (int i = 0; i < 2; ++i) {
            const unsigned char* p = in.keystore.data();
            PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(in.keystore.size()));
            EVP_PKEY* key = nullptr;
            X509* cert = nullptr;
            STACK_OF(X509)* ca = nullptr;
            PKCS12_parse(p12, password, &key, &cert, &ca);
            benchmark::DoNotOptimize(key);
            EVP_PKEY_free(key);
            X509_free(cert);
            sk_X509_pop_free(ca, X509_free);
            PKCS12_free(p12);
        }
    }
}

BENCHMARK(encode_keystore_bench)->Unit(benchmark::kMillisecond);
BENCHMARK(raw_pkcs12_create_bench)->Unit(benchmark::kMillisecond);
BENCHMARK(inspect_keystore_bench)->Unit(benchmark::kMillisecond);
BENCHMARK(raw_pkcs12_parse_twice_bench)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    return vellum::bench::run_with_ratios(argc, argv,
                                          {{"encode_keystore_bench", "raw_pkcs12_create_bench",
                                            "encode_keystore / raw PKCS12 building blocks + i2d", 1.1},
                                           {"inspect_keystore_bench", "raw_pkcs12_parse_twice_bench",
                                            "inspect_keystore_file / PKCS12_parse twice", 1.3}});
}
