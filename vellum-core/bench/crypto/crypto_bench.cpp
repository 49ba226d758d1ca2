// encode_keystore, open_keystore and inspect_keystore_file of a final keystore (authentication
// entry with its CA, ETK entry), each next to the raw OpenSSL calls that do the same work, on
// the same input. The keystore is read in two forms: as this system writes it (RC2 and 3DES
// under the PKCS#12 key derivation: the argument 0) and as OpenSSL 3 writes one by default
// (AES-256-CBC under PBKDF2: 1). Each reading is compared with one PKCS12_parse (the MAC, the
// safes, the first key), and the inspection also with what `openssl pkcs12 -noout` does (the MAC
// and the safes, no key). Prints the ratios of CPU time.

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

struct Algorithms {
    int certificates;
    int keys;
};
constexpr Algorithms legacy{NID_pbe_WithSHA1And40BitRC2_CBC, NID_pbe_WithSHA1And3_Key_TripleDES_CBC};
constexpr Algorithms openssl_default{NID_aes_256_cbc, NID_aes_256_cbc};

// The file made directly with the PKCS#12 building blocks (what PKCS12_create does, for two
// keys), as DER; empty when a step fails.
Bytes raw_keystore(const std::vector<KeystoreEntry>& entries, Algorithms algorithms)
{
    STACK_OF(PKCS12_SAFEBAG)* certs = nullptr;
    STACK_OF(PKCS12_SAFEBAG)* keys = nullptr;
    STACK_OF(PKCS7)* safes = nullptr;
    for (const KeystoreEntry& e : entries) {
        unsigned char id[EVP_MAX_MD_SIZE];
        unsigned int id_len = 0;
        X509_digest(e.certificate.get(), EVP_sha1(), id, &id_len);
        PKCS12_SAFEBAG* bag = PKCS12_add_cert(&certs, e.certificate.get());
        PKCS12_add_friendlyname_asc(bag, e.alias.c_str(), -1);
        PKCS12_add_localkeyid(bag, id, static_cast<int>(id_len));
        for (const Certificate& c : e.chain)
            PKCS12_add_cert(&certs, c.get());
    }
    PKCS12_add_safe(&safes, certs, algorithms.certificates, 2048, password);
    for (const KeystoreEntry& e : entries) {
        unsigned char id[EVP_MAX_MD_SIZE];
        unsigned int id_len = 0;
        X509_digest(e.certificate.get(), EVP_sha1(), id, &id_len);
        PKCS12_SAFEBAG* bag = PKCS12_add_key(&keys, e.key.get(), 0, 2048, algorithms.keys, password);
        PKCS12_add_friendlyname_asc(bag, e.alias.c_str(), -1);
        PKCS12_add_localkeyid(bag, id, static_cast<int>(id_len));
    }
    PKCS12_add_safe(&safes, keys, -1, 0, nullptr);
    PKCS12* p12 = PKCS12_add_safes(safes, NID_pkcs7_data);
    PKCS12_set_mac(p12, password, -1, nullptr, 16, 2048, EVP_sha256());
    unsigned char* der = nullptr;
    const int len = i2d_PKCS12(p12, &der);
    Bytes out(der, der + std::max(len, 0));
    OPENSSL_free(der);
    PKCS12_free(p12);
    sk_PKCS7_pop_free(safes, PKCS7_free);
    sk_PKCS12_SAFEBAG_pop_free(certs, PKCS12_SAFEBAG_free);
    sk_PKCS12_SAFEBAG_pop_free(keys, PKCS12_SAFEBAG_free);
    return out;
}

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
    Bytes keystores[2] = {encode_keystore(password, entries).value(), raw_keystore(entries, openssl_default)};
};

const Input& input()
{
    static const Input in;
    return in;
}

const Bytes& keystore_of(const benchmark::State& state)
{
    return input().keystores[state.range(0)];
}

void encode_keystore_bench(benchmark::State& state)
{
    const Input& in = input();
    for (auto _ : state) {
        auto bytes = encode_keystore(password, in.entries);
        benchmark::DoNotOptimize(bytes);
    }
}

void raw_pkcs12_create_bench(benchmark::State& state)
{
    const Input& in = input();
    ensure_providers();
    for (auto _ : state) {
        auto bytes = raw_keystore(in.entries, legacy);
        benchmark::DoNotOptimize(bytes);
    }
}

// open_keystore or inspect_keystore_file.
template <typename Read>
void read_bench(benchmark::State& state, Read read)
{
    const Bytes& keystore = keystore_of(state);
    for (auto _ : state) {
        auto result = read(keystore, password);
        if (!result)
            state.SkipWithError("reading failed");
        benchmark::DoNotOptimize(result);
    }
}

// One PKCS12_parse: the MAC, the safes, the first key and every certificate.
bool pkcs12_parse(PKCS12* p12)
{
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* ca = nullptr;
    const bool parsed = PKCS12_parse(p12, password, &key, &cert, &ca) == 1;
    benchmark::DoNotOptimize(key);
    EVP_PKEY_free(key);
    X509_free(cert);
    sk_X509_pop_free(ca, X509_free);
    return parsed;
}

// What `openssl pkcs12 -noout` does with a keystore: the MAC checked, every safe unpacked and the
// encrypted ones decrypted; no key is decrypted, no certificate decoded.
bool noout(PKCS12* p12)
{
    if (PKCS12_verify_mac(p12, password, -1) != 1)
        return false;
    STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12);
    bool unpacked = safes != nullptr;
    for (int i = 0; i < sk_PKCS7_num(safes); ++i) {
        PKCS7* p7 = sk_PKCS7_value(safes, i);
        STACK_OF(PKCS12_SAFEBAG)* bags = OBJ_obj2nid(p7->type) == NID_pkcs7_encrypted
                                             ? PKCS12_unpack_p7encdata(p7, password, -1)
                                             : PKCS12_unpack_p7data(p7);
        unpacked = unpacked && bags != nullptr;
        sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    }
    sk_PKCS7_pop_free(safes, PKCS7_free);
    return unpacked;
}

// The raw OpenSSL calls of `work` on the keystore, decoded from its DER each time.
void raw_bench(benchmark::State& state, bool (*work)(PKCS12*))
{
    const Bytes& keystore = keystore_of(state);
    ensure_providers();
    for (auto _ : state) {
        const unsigned char* p = keystore.data();
        PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(keystore.size()));
        if (!work(p12))
            state.SkipWithError("the OpenSSL calls failed");
        PKCS12_free(p12);
    }
}

BENCHMARK(encode_keystore_bench)->Unit(benchmark::kMillisecond);
BENCHMARK(raw_pkcs12_create_bench)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(read_bench, open_keystore, &open_keystore)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(read_bench, inspect_keystore_file, &inspect_keystore_file)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(raw_bench, pkcs12_parse, &pkcs12_parse)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(raw_bench, noout, &noout)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    std::vector<vellum::bench::Ratio> ratios{{"encode_keystore_bench", "raw_pkcs12_create_bench",
                                              "encode_keystore / raw PKCS12 building blocks + i2d", 1.1}};
    for (const auto& [arg, form] : {std::pair{"0", "legacy"}, std::pair{"1", "default"}}) {
        const std::string suffix = std::string("/") + arg;
        const std::string of = std::string(" (") + form + " algorithms)";
        ratios.push_back({"read_bench/open_keystore" + suffix, "raw_bench/pkcs12_parse" + suffix,
                          "open_keystore / one PKCS12_parse" + of, 1.1});
        // The inspection also decrypts and reads the ETK key, which PKCS12_parse passes over
        // (about half a parse); a second walk over the safes would take it past 2.
        ratios.push_back({"read_bench/inspect_keystore_file" + suffix, "raw_bench/pkcs12_parse" + suffix,
                          "inspect_keystore_file / one PKCS12_parse" + of, 1.8});
        ratios.push_back({"read_bench/inspect_keystore_file" + suffix, "raw_bench/noout" + suffix,
                          "inspect_keystore_file / MAC and safes, as openssl pkcs12 -noout" + of, 0});
    }
    return vellum::bench::run_with_ratios(argc, argv, ratios);
}
