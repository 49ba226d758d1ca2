// virtual-eid-peer: another program on the card, for tests of how programs share it.
//
//   virtual-eid-peer --reader NAME [--hold MS] [--reset]
//
// Connects in shared mode; with --hold it takes a transaction, prints "held" on stdout and
// keeps it MS milliseconds; then it disconnects, resetting the card with --reset. Exit 0 on
// success, 1 on a PC/SC error (printed), 2 on a usage error.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include <PCSC/winscard.h>

namespace {

int fail(const char* what, LONG rv)
{
    std::cerr << "virtual-eid-peer: " << what << ": " << pcsc_stringify_error(rv) << "\n";
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    std::string reader;
    long hold_ms = -1;
    bool reset = false;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--reader" && i + 1 < argc)
            reader = argv[++i];
        else if (flag == "--hold" && i + 1 < argc)
            hold_ms = std::atol(argv[++i]);
        else if (flag == "--reset")
            reset = true;
        else {
            std::cerr << "usage: virtual-eid-peer --reader NAME [--hold MS] [--reset]\n";
            return 2;
        }
    }
    if (reader.empty()) {
        std::cerr << "virtual-eid-peer: --reader is needed\n";
        return 2;
    }
    SCARDCONTEXT context = 0;
    LONG rv = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
    if (rv != SCARD_S_SUCCESS)
        return fail("establish context", rv);
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    rv = SCardConnect(context, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
                      &protocol);
    if (rv != SCARD_S_SUCCESS)
        return fail("connect", rv);
    if (hold_ms >= 0) {
        rv = SCardBeginTransaction(card);
        if (rv != SCARD_S_SUCCESS)
            return fail("begin transaction", rv);
        std::cout << "held" << std::endl;
        std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
        rv = SCardEndTransaction(card, SCARD_LEAVE_CARD);
        if (rv != SCARD_S_SUCCESS)
            return fail("end transaction", rv);
    }
    rv = SCardDisconnect(card, reset ? SCARD_RESET_CARD : SCARD_LEAVE_CARD);
    SCardReleaseContext(context);
    if (rv != SCARD_S_SUCCESS)
        return fail("disconnect", rv);
    return 0;
}
