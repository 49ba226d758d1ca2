#pragma once

// One owner type per OpenSSL handle the core uses. Include only from sources and from
// headers internal to the core: raw OpenSSL types do not cross the core's public interface.

#include <memory>
#include <utility>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace vellum::core {

template <auto F>
struct FreeWith {
    template <class T>
    void operator()(T* p) const noexcept
    {
        F(p);
    }
};

using BioPtr = std::unique_ptr<BIO, FreeWith<BIO_free_all>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, FreeWith<EVP_PKEY_free>>;
using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, FreeWith<EVP_PKEY_CTX_free>>;
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, FreeWith<EVP_MD_CTX_free>>;
using EvpMdPtr = std::unique_ptr<EVP_MD, FreeWith<EVP_MD_free>>;
using X509Ptr = std::unique_ptr<X509, FreeWith<X509_free>>;
using X509ReqPtr = std::unique_ptr<X509_REQ, FreeWith<X509_REQ_free>>;
using X509NamePtr = std::unique_ptr<X509_NAME, FreeWith<X509_NAME_free>>;
using X509ExtensionPtr = std::unique_ptr<X509_EXTENSION, FreeWith<X509_EXTENSION_free>>;
using Asn1IntegerPtr = std::unique_ptr<ASN1_INTEGER, FreeWith<ASN1_INTEGER_free>>;
using Asn1TimePtr = std::unique_ptr<ASN1_TIME, FreeWith<ASN1_TIME_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, FreeWith<BN_free>>;
using Pkcs12Ptr = std::unique_ptr<PKCS12, FreeWith<PKCS12_free>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, FreeWith<CMS_ContentInfo_free>>;
using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, FreeWith<ECDSA_SIG_free>>;
using EcGroupPtr = std::unique_ptr<EC_GROUP, FreeWith<EC_GROUP_free>>;
using Asn1BitStringPtr = std::unique_ptr<ASN1_BIT_STRING, FreeWith<ASN1_BIT_STRING_free>>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, FreeWith<PKCS8_PRIV_KEY_INFO_free>>;
using Pkcs12BagPtr = std::unique_ptr<PKCS12_SAFEBAG, FreeWith<PKCS12_SAFEBAG_free>>;
using PbeParamPtr = std::unique_ptr<PBEPARAM, FreeWith<PBEPARAM_free>>;
using Pbe2ParamPtr = std::unique_ptr<PBE2PARAM, FreeWith<PBE2PARAM_free>>;
using Pbkdf2ParamPtr = std::unique_ptr<PBKDF2PARAM, FreeWith<PBKDF2PARAM_free>>;
using ScryptParamsPtr = std::unique_ptr<SCRYPT_PARAMS, FreeWith<SCRYPT_PARAMS_free>>;

struct Pkcs12BagStackFree {
    void operator()(STACK_OF(PKCS12_SAFEBAG) * s) const noexcept { sk_PKCS12_SAFEBAG_pop_free(s, PKCS12_SAFEBAG_free); }
};
using Pkcs12BagStackPtr = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), Pkcs12BagStackFree>;

struct Pkcs7StackFree {
    void operator()(STACK_OF(PKCS7) * s) const noexcept { sk_PKCS7_pop_free(s, PKCS7_free); }
};
using Pkcs7StackPtr = std::unique_ptr<STACK_OF(PKCS7), Pkcs7StackFree>;

struct X509StackFree {
    void operator()(STACK_OF(X509) * s) const noexcept { sk_X509_pop_free(s, X509_free); }
};
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackFree>;

// A counted reference to an OpenSSL object: a copy takes another reference to the same
// object (shared, not duplicated); destruction gives one back.
template <class T, auto UpRef, auto Free>
class SharedRef {
public:
    SharedRef() = default;
    // Takes over a reference the caller owns.
    [[nodiscard]] static SharedRef adopt(T* p) noexcept
    {
        SharedRef r;
        r.m_p = p;
        return r;
    }
    // Takes a new reference of its own.
    [[nodiscard]] static SharedRef share(T* p) noexcept
    {
        if (p != nullptr)
            UpRef(p);
        return adopt(p);
    }
    SharedRef(const SharedRef& other) noexcept : m_p(other.m_p)
    {
        if (m_p != nullptr)
            UpRef(m_p);
    }
    SharedRef(SharedRef&& other) noexcept : m_p(std::exchange(other.m_p, nullptr)) {}
    SharedRef& operator=(SharedRef other) noexcept
    {
        std::swap(m_p, other.m_p);
        return *this;
    }
    ~SharedRef()
    {
        if (m_p != nullptr)
            Free(m_p);
    }

    [[nodiscard]] T* get() const noexcept { return m_p; }
    explicit operator bool() const noexcept { return m_p != nullptr; }
    // Gives the reference to the caller.
    [[nodiscard]] T* release() noexcept { return std::exchange(m_p, nullptr); }

private:
    T* m_p = nullptr;
};

using SharedPkey = SharedRef<EVP_PKEY, EVP_PKEY_up_ref, EVP_PKEY_free>;
using SharedX509 = SharedRef<X509, X509_up_ref, X509_free>;

struct OpensslFree {
    void operator()(void* p) const noexcept { OPENSSL_free(p); }
};
template <class T>
using OpensslBuffer = std::unique_ptr<T, OpensslFree>;

// Empties this thread's OpenSSL error queue when it goes out of scope, so that a failure
// handled locally does not leak its records into the next error message.
class OpensslErrorGuard {
public:
    OpensslErrorGuard() = default;
    OpensslErrorGuard(const OpensslErrorGuard&) = delete;
    OpensslErrorGuard& operator=(const OpensslErrorGuard&) = delete;
    ~OpensslErrorGuard() { ERR_clear_error(); }
};

} // namespace vellum::core
