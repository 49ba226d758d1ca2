/*
 * Starts and stops the simulator for tests, talks HTTPS to it, and drives shell tools. SimProcess
 * forks and execs the binary on port 0, polls the port file it writes until a complete line
 * appears, and SIGTERMs and reaps it in stop or in the destructor. Each HTTPS helper opens a new
 * httplib client that checks the server against the given CA file. Shell commands quote their
 * arguments to run make-test-card.sh and xmlsec1; card_signer reads the shared card's PEM files
 * into a KeystoreSigner, and TrustingSimulatorTest starts a simulator trusting that card's root
 * before each test.
 */
#include "sim_harness.h"

#include <openssl/pem.h>

#include "crypto/keys.h"
#include "crypto/openssl_ptr.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <httplib.h>

namespace vellum::sim::testing {

namespace {

// Wraps s in single quotes for the shell and writes each ' as '\'' (close, escaped quote, reopen),
// so it's becomes 'it'\''s'; the shell expands nothing inside single quotes.
std::string quote(const std::string& s)
{
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out.push_back(c);
    }
    return out + "'";
}

// Uses a 5 s connection timeout and a 30 s read timeout. With an empty ca_file no CA path is set,
// so httplib's default roots apply.
std::unique_ptr<httplib::SSLClient> client(int port, const std::filesystem::path& ca_file)
{
    auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", port);
    if (!ca_file.empty())
        c->set_ca_cert_path(ca_file.c_str());
    c->enable_server_certificate_verification(true);
    c->set_connection_timeout(5, 0);
    c->set_read_timeout(30, 0);
    return c;
}

} // namespace

// A missing file yields an empty string, which the port polling treats as "not yet written".
std::string read_text(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_text(const std::filesystem::path& p, const std::string& text)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

SimProcess::SimProcess(const std::filesystem::path& state_dir, const std::vector<std::string>& flags)
{
    const auto port_file = m_dir.path() / "port";
    // Port 0 leaves the choice of port to the simulator, which writes it to port_file. The CA file
    // goes into m_dir, where ca_file() later finds it.
    std::vector<std::string> args = {EHEALTH_SIM_BIN, "--state-dir",      state_dir.string(), "--port",          "0",
                                     "--port-file",   port_file.string(), "--ca-file",        ca_file().string()};
    args.insert(args.end(), flags.begin(), flags.end());
    const auto log = m_dir.path() / "sim.log";
    m_pid = fork();
    if (m_pid == 0) {
        // A test that dies takes its simulator with it.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        std::vector<char*> argv;
        // The pointers point into the child's copy of args, which stays alive until execv replaces
        // the process.
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // Nothing of the test's own streams: an orphaned simulator must not hold a pipe open.
        std::freopen("/dev/null", "w", stdout);
        std::freopen(log.c_str(), "w", stderr);
        execv(argv[0], argv.data());
        // Reached only if execv fails. _exit ends the child without running the parent's atexit
        // handlers or stream flushes in it.
        _exit(127);
    }
    // Up to 200 polls 50 ms apart, about 10 s in all. The trailing newline tells a complete number
    // from a partly written file. If time runs out, m_port stays 0 and running() is false, but the
    // process is left for stop to end.
    for (int i = 0; i < 200 && m_port == 0; ++i) {
        const std::string text = read_text(port_file);
        if (!text.empty() && text.back() == '\n') {
            m_port = std::atoi(text.c_str());
            break;
        }
        int status = 0;
        // The child has already been reaped, so setting m_pid to -1 makes stop skip kill and
        // waitpid.
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            fmt::print(stderr, "ehealth-sim exited early:\n{}\n", read_text(log));
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

SimProcess::~SimProcess()
{
    stop();
}

// Blocks until the child has exited; calling it again does nothing to the process and only resets
// the port.
void SimProcess::stop()
{
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
    }
    m_port = 0;
}

std::string SimProcess::url() const
{
    return fmt::format("https://127.0.0.1:{}", m_port);
}

HttpResult https_get(int port, const std::filesystem::path& ca_file, const std::string& path)
{
    auto c = client(port, ca_file);
    auto res = c->Get(path.c_str());
    if (!res)
        return {};
    return {res->status, res->body};
}

HttpResult https_post(int port, const std::filesystem::path& ca_file, const std::string& path, const std::string& body,
                      const std::string& content_type, const std::string& soap_action)
{
    auto c = client(port, ca_file);
    httplib::Headers headers;
    if (!soap_action.empty())
        headers.emplace("SOAPAction", soap_action);
    auto res = c->Post(path.c_str(), headers, body, content_type.c_str());
    if (!res)
        return {};
    return {res->status, res->body};
}

// Returns -1 when the shell was ended by a signal instead of exiting.
int run(const std::string& command)
{
    const int rc = std::system(command.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Aborts the whole test binary when the script fails.
void make_test_card(const std::filesystem::path& dir, const std::string& ssin, const std::string& kind)
{
    const std::string script = std::string(EHEALTH_SIM_TESTS_DIR) + "/make-test-card.sh";
    if (run(fmt::format("{} {} {} {}", quote(script), quote(dir.string()), quote(ssin), quote(kind))) != 0) {
        std::abort();
    }
}

namespace {

// Reads one PEM object with the given OpenSSL reader; null if the file cannot be opened or parsed.
template <typename T, T* (*Read)(BIO*, T**, pem_password_cb*, void*)>
T* read_pem(const std::filesystem::path& pem)
{
    core::crypto::BioPtr bio(BIO_new_file(pem.c_str(), "r"));
    return bio ? Read(bio.get(), nullptr, nullptr, nullptr) : nullptr;
}

core::crypto::Certificate read_certificate(const std::filesystem::path& pem)
{
    return core::crypto::Certificate::adopt(read_pem<X509, PEM_read_bio_X509>(pem));
}

} // namespace

// The chain passed is the card's CA and then its root; the key and leaf certificate are the files
// the caller names within the shared card directory.
core::crypto::KeystoreSigner card_signer(const std::string& ssin, const char* key_pem, const char* cert_pem)
{
    const auto& dir = shared_test_card(ssin);
    return core::crypto::KeystoreSigner({read_certificate(dir / "ca.pem"), read_certificate(dir / "root.pem")},
                                        core::crypto::PrivateKey::adopt(
                                            read_pem<EVP_PKEY, PEM_read_bio_PrivateKey>(dir / key_pem)),
                                        read_certificate(dir / cert_pem));
}

void TrustingSimulatorTest::SetUp()
{
    m_sim = std::make_unique<SimProcess>(m_state.path(),
                                         std::vector<std::string>{"--trust", card("root.pem").string()});
    ASSERT_TRUE(m_sim->running());
}

void TrustingSimulatorTest::control_post(const std::string& path, const nlohmann::json& body)
{
    const auto r = https_post(m_sim->port(), m_sim->ca_file(), path, body.dump(), "application/json");
    ASSERT_EQ(r.status, 200) << path << ": " << r.body;
}

// The static initialiser runs make_test_card only on the first call, so the ssin of that call
// decides the card, and every later call returns the same directory whatever ssin it passes.
const std::filesystem::path& shared_test_card(const std::string& ssin)
{
    static TempDir dir;
    static const bool made = (make_test_card(dir.path(), ssin), true);
    (void)made;
    return dir.path();
}

// ec selects ECDSA with SHA-384 for the signature instead of RSA with SHA-256; the digest is
// SHA-256 either way. DigestValue, SignatureValue and X509Data are left empty for xmlsec1 to fill
// in.
std::string signature_template(const std::string& id, bool ec)
{
    return fmt::format("<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"><ds:SignedInfo>"
                       "<ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/>"
                       "<ds:SignatureMethod Algorithm=\"{}\"/>"
                       "<ds:Reference URI=\"#{}\"><ds:Transforms>"
                       "<ds:Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/>"
                       "<ds:Transform Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/></ds:Transforms>"
                       "<ds:DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/><ds:DigestValue/>"
                       "</ds:Reference></ds:SignedInfo><ds:SignatureValue/><ds:KeyInfo><ds:X509Data/></ds:KeyInfo>"
                       "</ds:Signature>",
                       ec ? "http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha384"
                          : "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256",
                       id);
}

// Joins the key file and the certificate files with commas into a single --privkey-pem argument;
// --id-attr:Id makes the Id attribute of element_name resolvable as the reference. An empty result
// means xmlsec1 failed.
std::string xmlsec1_sign(const std::string& message, const std::string& element_name,
                         const std::filesystem::path& key_pem, const std::vector<std::filesystem::path>& certs)
{
    TempDir dir;
    const auto in = dir.path() / "in.xml";
    const auto out = dir.path() / "out.xml";
    write_text(in, message);
    std::string keys = key_pem.string();
    for (const auto& c : certs)
        keys += "," + c.string();
    const std::string cmd = fmt::format("xmlsec1 --sign --id-attr:Id {} --privkey-pem {} --output {} {}",
                                        quote(element_name), quote(keys), quote(out.string()), quote(in.string()));
    if (run(cmd) != 0)
        return {};
    return read_text(out);
}

} // namespace vellum::sim::testing
