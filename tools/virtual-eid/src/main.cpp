// virtual-eid: a virtual Belgian eID card in a reader of pcscd's vpcd driver. It connects to
// the driver's port and speaks its protocol: each message is a 2-byte big-endian length and
// its bytes; a 1-byte message is a control code (0 power off, 1 power on, 2 reset, 4 send the
// ATR), anything longer is a command APDU answered with the response APDU.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "card_pki.h"
#include "virtual_card.h"

namespace ve = vellum::tools::virtual_eid;

namespace {

// Set only by on_signal and polled by both the connect loop in main and the message loop in serve.
// It is a volatile sig_atomic_t so the handler's write is seen by that loop.
volatile std::sig_atomic_t g_stop = 0;

void on_signal(int)
{
    g_stop = 1;
}

const char* usage =
    "usage: virtual-eid [options]\n"
    "  --port N            vpcd port on 127.0.0.1 (35963 = \"Virtual PCD 00 00\", 35964 = \"... 00 01\")\n"
    "  --key rsa|ec        card keys: RSA 2048 or EC P-384 (default rsa)\n"
    "  --pin DIGITS        the card PIN (default 1234)\n"
    "  --pin-tries N       tries left on the PIN counter (default 3)\n"
    "  --ssin S --first-names S --last-name S --middle-name S --card-number S\n"
    "  --dir PATH          where root.pem, ca.pem, auth.pem, nonrep.pem and their keys are kept\n"
    "  --atr 20|13|HEX     the 20-byte eID ATR, the 13-byte variant, or any ATR in hex\n"
    "  --protocol t0|t1    what the card speaks (default t0, as eID cards: a case 4 command with Le\n"
    "                      is answered 6700); t1 also offers an ATR of T=1 alone unless --atr is given\n"
    "  --ready-file PATH   written once pcscd has powered the card and read its ATR\n"
    "  --apdu-log PATH     appends a line per command (\"> \" and its bytes, the PIN of VERIFY\n"
    "                      masked), answer (\"< \" and the status word) and power event\n"
    "faults:\n"
    "  --answer-6982 N     answer the next N SELECT / READ BINARY with 6982\n"
    "  --mute              answer the ATR request with nothing (pcscd then shows the reader empty)\n"
    "  --remove-after N    leave the reader after N APDUs\n"
    "  --truncate N        cut every response to N bytes\n"
    "  --direct-signature  answer the signature with 9000 instead of 61xx + GET RESPONSE\n"
    "  --exact-certificate-files\n"
    "                      certificate files hold their DER alone (a real card's run on with zero bytes)\n"
    "  --drop-chunk FILE:OFFSET:AS\n"
    "                      the reader loses the first answer to READ BINARY at OFFSET (decimal) of FILE\n"
    "                      (its identifier in hex, 5038 the authentication certificate), giving instead\n"
    "                      AS: empty (no data, 9000), 6b00, or half (half the data, 9000)\n"
    "  --keep-dropping-chunk FILE:OFFSET:AS\n"
    "                      the same at every read there\n";

// Drops whitespace and colons first, so "3b:fe 18" and "3BFE18" both give the three bytes 3B FE
// 18. Each pair of digits is then read on its own, and an odd or empty count of digits fails. On
// failure, out may hold part of the bytes, and every caller then gives up.
bool parse_hex(const std::string& hex, ve::Bytes& out)
{
    std::string digits;
    for (char c : hex)
        if (!std::isspace(static_cast<unsigned char>(c)) && c != ':')
            digits.push_back(c);
    if (digits.size() % 2 != 0 || digits.empty())
        return false;
    out.clear();
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        char* end = nullptr;
        const std::string pair = digits.substr(i, 2);
        const long v = std::strtol(pair.c_str(), &end, 16);
        // strtol stops at the first character that is not a hex digit, so "3G" ends after one
        // character and the pair is refused.
        if (end != pair.c_str() + 2)
            return false;
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return true;
}

// FILE:OFFSET:AS of --drop-chunk.
bool parse_dropped_chunk(const std::string& spec, ve::DroppedChunk& out)
{
    const auto first = spec.find(':');
    // If there is no first colon, second stays npos, so a spec with fewer than two colons fails at
    // the next check. For example, "5038:0:half" splits into "5038", "0" and "half".
    const auto second = first == std::string::npos ? first : spec.find(':', first + 1);
    if (second == std::string::npos)
        return false;
    ve::Bytes file;
    // The file identifier must be exactly two bytes of hex, such as 5038.
    if (!parse_hex(spec.substr(0, first), file) || file.size() != 2)
        return false;
    const std::string offset = spec.substr(first + 1, second - first - 1);
    char* end = nullptr;
    const long n = std::strtol(offset.c_str(), &end, 10);
    // The offset must fit in 15 bits. read_binary refuses a P1 with bit 8 set (6A86), so a larger
    // offset could never be matched.
    if (offset.empty() || *end != '\0' || n < 0 || n > 0x7FFF)
        return false;
    const std::string as = spec.substr(second + 1);
    if (as == "empty")
        out.as = ve::DroppedChunk::As::empty;
    else if (as == "6b00")
        out.as = ve::DroppedChunk::As::end_of_file;
    else if (as == "half")
        out.as = ve::DroppedChunk::As::half;
    else
        return false;
    // Big-endian: the bytes 50 38 become 0x5038, which read_binary compares with the last two
    // bytes of the selected path.
    out.file = static_cast<std::uint16_t>(file[0] << 8 | file[1]);
    out.offset = static_cast<std::size_t>(n);
    return true;
}

// recv may return fewer bytes than asked, so the loop keeps reading until size is reached. A
// return of 0 means the peer closed the connection; a negative return is an error, which includes
// a recv interrupted by SIGTERM or SIGINT. Both give false.
bool read_all(int fd, std::uint8_t* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::recv(fd, data, size, 0);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Frames the payload as the driver expects: a 2-byte big-endian length, then the bytes. For
// example, a bare 90 00 goes out as 00 02 90 00, and an empty payload as 00 00. MSG_NOSIGNAL makes
// a closed peer give an error instead of SIGPIPE.
bool send_message(int fd, const ve::Bytes& payload)
{
    ve::Bytes frame{static_cast<std::uint8_t>(payload.size() >> 8), static_cast<std::uint8_t>(payload.size() & 0xFF)};
    frame.insert(frame.end(), payload.begin(), payload.end());
    std::size_t sent = 0;
    while (sent < frame.size()) {
        const ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Returns -1 when the driver is not listening yet, and main then retries. The socket connects only
// to loopback.
int connect_to(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    // TCP_NODELAY sends each small frame at once instead of holding it back to merge with the
    // next. A failure here is ignored.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Uppercase digits with no separators: {0x90, 0x00} gives "9000".
std::string hex(std::span<const std::uint8_t> bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

// What the card saw, in order, for tests that check how programs shared it.
class ApduLog {
public:
    // With an empty path the stream stays closed, so every later call writes nothing.
    explicit ApduLog(const std::string& path)
    {
        if (!path.empty())
            m_out.open(path, std::ios::app);
    }
    void event(const char* what) { line(what); }
    // Any APDU with INS 20 and data is masked. Each hidden byte shows as two stars, so the line
    // keeps the length of the full hex.
    void command(const ve::Bytes& apdu)
    {
        // VERIFY carries the PIN block: only its header is written.
        if (apdu.size() > 5 && apdu[1] == 0x20)
            line("> " + hex(std::span(apdu).first(5)) + std::string(2 * (apdu.size() - 5), '*'));
        else
            line("> " + hex(apdu));
    }
    // Only the status word is written. A response shorter than two bytes, for instance one cut by
    // --truncate 1, is written whole.
    void answer(const ve::Bytes& response)
    {
        line("< " + (response.size() >= 2 ? hex(std::span(response).last(2)) : hex(response)));
    }

private:
    void line(const std::string& text)
    {
        // endl flushes each line, so a test reading the file while the card runs sees every event
        // up to then.
        if (m_out.is_open())
            m_out << text << std::endl;
    }
    std::ofstream m_out;
};

// Serves one connection; false when the card left the reader for good.
bool serve(int fd, ve::VirtualEidCard& card, const std::string& ready_file, ApduLog& log)
{
    // Local to one call, so the ready file is written again after each new connection's first ATR
    // request.
    bool ready_written = false;
    while (!g_stop) {
        std::uint8_t header[2];
        // true tells main to reconnect. When the read failed because of a signal, main's own
        // g_stop check ends the program instead.
        if (!read_all(fd, header, 2))
            return true;
        const std::size_t length = static_cast<std::size_t>(header[0]) << 8 | header[1];
        ve::Bytes message(length);
        if (length > 0 && !read_all(fd, message.data(), length))
            return true;
        // Code 0, 1 and 2 all reset the card's session state. Code 4 sends the ATR. Any other
        // one-byte code is ignored and gets no answer.
        if (length == 1) {
            switch (message[0]) {
            case 0:
            case 1:
            case 2:
                log.event(message[0] == 0 ? "power off" : message[0] == 1 ? "power on" : "reset");
                card.reset();
                break;
            case 4:
                // With --mute the reply is an empty frame (00 00) instead of the ATR.
                if (!send_message(fd, card.mute() ? ve::Bytes{} : card.atr()))
                    return true;
                if (!ready_written && !ready_file.empty()) {
                    std::ofstream(ready_file) << "ready\n";
                    ready_written = true;
                }
                break;
            default: break;
            }
            continue;
        }
        // An empty message is skipped and gets no reply.
        if (length == 0)
            continue;
        log.command(message);
        // process applies --truncate and counts APDUs for --remove-after, so the logged answer is
        // what the reader receives.
        const ve::Bytes response = card.process(message);
        log.answer(response);
        if (!send_message(fd, response))
            return true;
        // Checked after the send, so the APDU that reaches the --remove-after count is still
        // answered before the card leaves.
        if (card.removed())
            return false;
    }
    // The stop flag was set, so this returns false: main reports the removal and exits.
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    // 35963 is the first vpcd reader, as the usage text lists.
    std::uint16_t port = 35963;
    ve::KeyType key_type = ve::KeyType::rsa;
    std::string pin = "1234";
    int pin_tries = 3;
    ve::Identity identity;
    std::string dir;
    std::string ready_file;
    std::string apdu_log;
    std::optional<ve::Bytes> atr;
    ve::Protocol protocol = ve::Protocol::t0;
    ve::Faults faults;

    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        // Consumes the next argument by advancing i, and exits with status 2 when the flag is
        // last.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "virtual-eid: " << flag << " needs a value\n" << usage;
                std::exit(2);
            }
            return argv[++i];
        };
        auto number = [&]() -> int {
            const std::string v = value();
            char* end = nullptr;
            const long n = std::strtol(v.c_str(), &end, 10);
            // Decimal from 0 to 65535 only, so the cast to uint16_t for --port keeps the value.
            // The same bound applies to the counts of the other flags.
            if (v.empty() || *end != '\0' || n < 0 || n > 65535) {
                std::cerr << "virtual-eid: " << flag << " wants a number\n";
                std::exit(2);
            }
            return static_cast<int>(n);
        };
        if (flag == "--port")
            port = static_cast<std::uint16_t>(number());
        else if (flag == "--key") {
            const std::string k = value();
            if (k != "rsa" && k != "ec") {
                std::cerr << "virtual-eid: --key is rsa or ec\n";
                return 2;
            }
            key_type = k == "ec" ? ve::KeyType::ec : ve::KeyType::rsa;
        } else if (flag == "--pin")
            pin = value();
        else if (flag == "--pin-tries")
            pin_tries = number();
        else if (flag == "--ssin")
            identity.ssin = value();
        else if (flag == "--first-names")
            identity.first_names = value();
        else if (flag == "--last-name")
            identity.last_name = value();
        else if (flag == "--middle-name")
            identity.middle_name = value();
        else if (flag == "--card-number")
            identity.card_number = value();
        else if (flag == "--dir")
            dir = value();
        else if (flag == "--ready-file")
            ready_file = value();
        else if (flag == "--apdu-log")
            apdu_log = value();
        else if (flag == "--atr") {
            const std::string a = value();
            // emplace before parsing, so a failed parse leaves atr set but the program returns 2
            // anyway.
            atr.emplace();
            if (a == "20")
                atr->assign(ve::atr_20.begin(), ve::atr_20.end());
            else if (a == "13")
                atr->assign(ve::atr_13.begin(), ve::atr_13.end());
            else if (!parse_hex(a, *atr) || atr->size() > 33) {
                std::cerr << "virtual-eid: --atr is 20, 13 or up to 33 bytes in hex\n";
                return 2;
            }
        } else if (flag == "--protocol") {
            const std::string p = value();
            if (p != "t0" && p != "t1") {
                std::cerr << "virtual-eid: --protocol is t0 or t1\n";
                return 2;
            }
            protocol = p == "t1" ? ve::Protocol::t1 : ve::Protocol::t0;
        } else if (flag == "--drop-chunk" || flag == "--keep-dropping-chunk") {
            ve::DroppedChunk drop;
            if (!parse_dropped_chunk(value(), drop)) {
                std::cerr << "virtual-eid: " << flag << " is FILE:OFFSET:AS, AS empty, 6b00 or half\n";
                return 2;
            }
            // Both flags fill the one dropped_chunk, so when several are given, the last wins.
            drop.always = flag == "--keep-dropping-chunk";
            faults.dropped_chunk = drop;
        } else if (flag == "--answer-6982")
            faults.answer_6982 = number();
        else if (flag == "--mute")
            faults.mute = true;
        else if (flag == "--remove-after")
            faults.remove_after = number();
        else if (flag == "--truncate")
            faults.truncate_to = static_cast<std::size_t>(number());
        else if (flag == "--direct-signature")
            faults.direct_signature = true;
        else if (flag == "--exact-certificate-files")
            faults.exact_certificate_files = true;
        else if (flag == "--help" || flag == "-h") {
            std::cout << usage;
            return 0;
        } else {
            std::cerr << "virtual-eid: unknown option " << flag << "\n" << usage;
            return 2;
        }
    }

    // Built after all flags are read, so the order of --ssin and the name flags does not matter.
    const ve::CardHolder holder{identity.ssin, identity.first_names, identity.last_name};
    // Without --dir a new key pair and chain are made on every run. With it, they are taken from
    // or stored in that directory.
    auto pki = dir.empty() ? ve::make_card_pki(key_type, holder) : ve::load_or_make_card_pki(dir, key_type, holder);
    if (!pki) {
        std::cerr << "virtual-eid: " << pki.error() << "\n";
        return 1;
    }
    // An explicit --atr always wins. Otherwise T=1 gets the T=1-only ATR and T=0 the 20-byte eID
    // ATR.
    if (!atr) {
        if (protocol == ve::Protocol::t1)
            atr.emplace(ve::atr_t1.begin(), ve::atr_t1.end());
        else
            atr.emplace(ve::atr_20.begin(), ve::atr_20.end());
    }
    ve::VirtualEidCard card(std::move(*pki), identity, pin, *atr, faults, protocol);
    // Sets the starting counter. A later correct VERIFY puts it back to 3, and card.reset() leaves
    // it alone, so failed tries carry across connections.
    card.set_pin_tries_left(pin_tries);

    // No SA_RESTART: a blocked recv returns on SIGTERM, so the card leaves at once.
    struct sigaction action{};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    // Ignores SIGPIPE as well as using MSG_NOSIGNAL, so a write to a closed socket can never end
    // the process.
    std::signal(SIGPIPE, SIG_IGN);

    ApduLog log(apdu_log);
    // Keeps the waiting message to one line, however many 200 ms retries pass.
    bool said = false;
    while (!g_stop) {
        const int fd = connect_to(port);
        if (fd < 0) {
            if (!said) {
                std::cerr << "virtual-eid: waiting for vpcd on 127.0.0.1:" << port << "\n";
                said = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            continue;
        }
        std::cerr << "virtual-eid: inserted into the reader on port " << port << "\n";
        // false means either the card was removed by --remove-after or a stop signal arrived. In
        // both cases the program ends rather than reconnecting.
        const bool again = serve(fd, card, ready_file, log);
        ::close(fd);
        if (!again) {
            std::cerr << "virtual-eid: removed from the reader\n";
            break;
        }
        // A lost connection acts like a fresh insertion: the master file is current again, the
        // security environment is gone, the PIN is unverified and any pending response is dropped.
        card.reset();
    }
    return 0;
}
