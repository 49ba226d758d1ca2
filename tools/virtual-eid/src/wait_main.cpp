// virtual-eid-wait: waits until pcscd shows a reader in the wanted state, for test scripts.
//
//   virtual-eid-wait --reader NAME (--present | --empty) [--timeout SECONDS]
//
// Exit 0 when the state is reached, 1 on timeout, 2 on a usage or PC/SC error. --present
// means a card with an ATR; --empty means no card (or the reader gone).
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include <PCSC/winscard.h>

int main(int argc, char** argv)
{
    std::string reader;
    int want = -1; // 1 present, 0 empty
    double timeout = 10;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--reader" && i + 1 < argc)
            reader = argv[++i];
        else if (flag == "--present")
            want = 1;
        else if (flag == "--empty")
            want = 0;
        else if (flag == "--timeout" && i + 1 < argc)
            timeout = std::atof(argv[++i]);
        else {
            std::cerr << "usage: virtual-eid-wait --reader NAME (--present | --empty) [--timeout SECONDS]\n";
            return 2;
        }
    }
    if (reader.empty() || want < 0) {
        std::cerr << "virtual-eid-wait: --reader and --present or --empty are needed\n";
        return 2;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    while (std::chrono::steady_clock::now() < deadline) {
        SCARDCONTEXT ctx = 0;
        if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx) == SCARD_S_SUCCESS) {
            SCARD_READERSTATE state{};
            state.szReader = reader.c_str();
            state.dwCurrentState = SCARD_STATE_UNAWARE;
            const LONG rv = SCardGetStatusChange(ctx, 0, &state, 1);
            SCardReleaseContext(ctx);
            const bool present = rv == SCARD_S_SUCCESS && (state.dwEventState & SCARD_STATE_PRESENT) != 0 &&
                                 (state.cbAtr > 0 || (state.dwEventState & SCARD_STATE_MUTE) != 0);
            const bool empty = rv == SCARD_E_UNKNOWN_READER ||
                               (rv == SCARD_S_SUCCESS && (state.dwEventState & SCARD_STATE_EMPTY) != 0);
            if ((want == 1 && present) || (want == 0 && empty))
                return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::cerr << "virtual-eid-wait: reader \"" << reader << "\" did not become " << (want ? "present" : "empty")
              << " within " << timeout << " s\n";
    return 1;
}
