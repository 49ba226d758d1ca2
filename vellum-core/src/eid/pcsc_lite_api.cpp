// pcsc-lite behind the PcscApi interface: the one place where its types and return
// convention meet the rest of the card access.
#include "eid/pcsc_api.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <PCSC/winscard.h>

namespace vellum::core::eid {

namespace {

ScardCode code_of(LONG rv)
{
    return static_cast<ScardCode>(rv);
}

// SCardBeginTransaction of pcsc-lite polls, without a limit, while another program holds the
// card, and keeps the context's lock meanwhile; SCardReconnect waits in pcscd the same way, and
// so does a disconnect that resets the card. To bound the wait such a call runs on a helper
// thread; when the caller stops waiting, the handle's disconnect and its context's release are
// left to that thread, which does them once the call returns (a reset then at the end of a
// transaction of ours).
struct PendingCall {
    enum class Kind { begin, reconnect, disconnect };
    Kind kind = Kind::begin;
    SCARDHANDLE card = 0;
    SCARDCONTEXT context = 0;
    DWORD share_mode = 0;
    DWORD preferred_protocols = 0;
    DWORD initialization = 0;
    bool done = false;
    LONG rv = SCARD_S_SUCCESS;
    DWORD protocol = 0;
    bool abandoned = false;
    std::optional<DWORD> disconnect;
    bool release = false;
};

// SCardConnect waits the same way in pcscd, without a limit, while another program holds a
// transaction on the card, and keeps the context's lock meanwhile; it is bounded the same way.
// A handle it gets after the caller stopped waiting is disconnected at once, leaving the card
// as it is (nothing was sent with it), and the context is released if that was asked meanwhile.
struct PendingConnect {
    SCARDCONTEXT context = 0;
    std::string reader;
    DWORD share_mode = 0;
    DWORD preferred_protocols = 0;
    bool done = false;
    LONG rv = SCARD_S_SUCCESS;
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    bool abandoned = false;
    bool release = false;
};

struct Handles {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<SCARDHANDLE, SCARDCONTEXT> contexts;
    std::map<SCARDHANDLE, std::shared_ptr<PendingCall>> pending;
    std::map<SCARDCONTEXT, std::shared_ptr<PendingConnect>> connecting;
};

// With the lock held: records a helper's result and wakes the waiter. True when the waiter gave
// up on the job, which leaves its clean-up to the helper once the lock is let go.
template <typename Key, typename Job>
bool settle(Handles& handles, std::map<Key, std::shared_ptr<Job>>& waiting, const Key& key, Job& job, LONG rv)
{
    job.rv = rv;
    job.done = true;
    waiting.erase(key);
    handles.changed.notify_all();
    return job.abandoned;
}

// Disconnects the handle as `disposition` says. Holding the card, the reset goes with the end of
// our transaction: pcsc-lite's disconnect would let go of the card first, and its wait for
// another program's transaction ends before that program's next one, where the reset could land.
void disconnect_after(SCARDHANDLE card, DWORD disposition, bool holding)
{
    if (!holding && disposition != SCARD_LEAVE_CARD)
        holding = SCardBeginTransaction(card) == SCARD_S_SUCCESS;
    if (holding)
        (void)SCardEndTransaction(card, disposition);
    (void)SCardDisconnect(card, holding ? SCARD_LEAVE_CARD : disposition);
}

// Runs the pending call on its helper thread; when the caller has given up on it, does what was
// asked of the handle and its context meanwhile. A handle to disconnect stays pending until that
// is done, so that its context's release, which would wait for it, is left here too.
void finish_call(const std::shared_ptr<Handles>& handles, const std::shared_ptr<PendingCall>& job)
{
    LONG rv = SCARD_S_SUCCESS;
    DWORD protocol = 0;
    if (job->kind == PendingCall::Kind::begin)
        rv = SCardBeginTransaction(job->card);
    else if (job->kind == PendingCall::Kind::reconnect)
        rv = SCardReconnect(job->card, job->share_mode, job->preferred_protocols, job->initialization, &protocol);
    std::unique_lock lock(handles->mutex);
    job->protocol = protocol;
    job->rv = rv;
    job->done = true;
    handles->changed.notify_all();
    const auto disconnect = job->disconnect;
    if (!job->abandoned || !disconnect)
        handles->pending.erase(job->card);
    if (!job->abandoned)
        return;
    lock.unlock();
    const bool holding = job->kind == PendingCall::Kind::begin && rv == SCARD_S_SUCCESS;
    if (disconnect)
        disconnect_after(job->card, *disconnect, holding);
    else if (holding)
        (void)SCardEndTransaction(job->card, SCARD_LEAVE_CARD);
    lock.lock();
    if (disconnect)
        handles->pending.erase(job->card);
    const bool release = job->release;
    lock.unlock();
    if (release)
        (void)SCardReleaseContext(job->context);
}

void finish_connect(const std::shared_ptr<Handles>& handles, const std::shared_ptr<PendingConnect>& job)
{
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    const LONG rv = SCardConnect(job->context, job->reader.c_str(), job->share_mode, job->preferred_protocols, &card,
                                 &protocol);
    std::unique_lock lock(handles->mutex);
    job->card = card;
    job->protocol = protocol;
    if (!settle(*handles, handles->connecting, job->context, *job, rv))
        return;
    const bool release = job->release;
    lock.unlock();
    if (rv == SCARD_S_SUCCESS)
        (void)SCardDisconnect(card, SCARD_LEAVE_CARD);
    if (release)
        (void)SCardReleaseContext(job->context);
}

class PcscLiteApi final : public PcscApi {
public:
    ScardCode establish_context(std::uint32_t scope, ScardHandle& context) override
    {
        SCARDCONTEXT ctx = 0;
        const LONG rv = SCardEstablishContext(scope, nullptr, nullptr, &ctx);
        context = ctx;
        return code_of(rv);
    }

    ScardCode release_context(ScardHandle context) override
    {
        {
            std::lock_guard lock(m_handles->mutex);
            for (auto& [card, job] : m_handles->pending)
                if (job->context == static_cast<SCARDCONTEXT>(context)) {
                    job->release = true;
                    return SCARD_S_SUCCESS;
                }
            if (auto it = m_handles->connecting.find(static_cast<SCARDCONTEXT>(context));
                it != m_handles->connecting.end()) {
                it->second->release = true;
                return SCARD_S_SUCCESS;
            }
        }
        return code_of(SCardReleaseContext(static_cast<SCARDCONTEXT>(context)));
    }

    ScardCode list_readers(ScardHandle context, std::span<char> buffer, std::uint32_t& size) override
    {
        DWORD length = buffer.empty() ? 0 : static_cast<DWORD>(buffer.size());
        const LONG rv = SCardListReaders(static_cast<SCARDCONTEXT>(context), nullptr,
                                         buffer.empty() ? nullptr : buffer.data(), &length);
        size = static_cast<std::uint32_t>(length);
        return code_of(rv);
    }

    ScardCode get_status_change(ScardHandle context, std::uint32_t timeout_ms, std::span<ReaderState> states) override
    {
        std::vector<SCARD_READERSTATE> raw(states.size());
        for (std::size_t i = 0; i < states.size(); ++i) {
            raw[i].szReader = states[i].reader.c_str();
            raw[i].pvUserData = nullptr;
            raw[i].dwCurrentState = states[i].current_state;
            raw[i].dwEventState = states[i].event_state;
            raw[i].cbAtr = std::min<DWORD>(states[i].atr_length, MAX_ATR_SIZE);
            std::copy_n(states[i].atr.begin(), raw[i].cbAtr, raw[i].rgbAtr);
        }
        const LONG rv = SCardGetStatusChange(static_cast<SCARDCONTEXT>(context), timeout_ms, raw.data(),
                                             static_cast<DWORD>(raw.size()));
        for (std::size_t i = 0; i < states.size(); ++i) {
            states[i].event_state = static_cast<std::uint32_t>(raw[i].dwEventState);
            const auto length = std::min<std::size_t>({raw[i].cbAtr, MAX_ATR_SIZE, states[i].atr.size()});
            states[i].atr_length = static_cast<std::uint32_t>(length);
            std::copy_n(raw[i].rgbAtr, length, states[i].atr.begin());
        }
        return code_of(rv);
    }

    ScardCode connect(ScardHandle context, const std::string& reader, std::uint32_t share_mode,
                      std::uint32_t preferred_protocols, std::uint32_t timeout_ms, ScardHandle& card,
                      std::uint32_t& active_protocol) override
    {
        card = 0;
        active_protocol = 0;
        const auto ctx = static_cast<SCARDCONTEXT>(context);
        std::unique_lock lock(m_handles->mutex);
        // The context's lock is still taken by a connect given up on.
        if (m_handles->connecting.contains(ctx))
            return SCARD_E_SHARING_VIOLATION;
        auto job = std::make_shared<PendingConnect>();
        job->context = ctx;
        job->reader = reader;
        job->share_mode = share_mode;
        job->preferred_protocols = preferred_protocols;
        m_handles->connecting[ctx] = job;
        try {
            std::thread([handles = m_handles, job] { finish_connect(handles, job); }).detach();
        } catch (const std::system_error&) {
            m_handles->connecting.erase(ctx);
            lock.unlock();
            SCARDHANDLE handle = 0;
            DWORD protocol = 0;
            const LONG rv = SCardConnect(ctx, reader.c_str(), share_mode, preferred_protocols, &handle, &protocol);
            return connected(ctx, rv, handle, protocol, card, active_protocol);
        }
        if (!m_handles->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return job->done; })) {
            job->abandoned = true;
            return SCARD_E_TIMEOUT;
        }
        lock.unlock();
        return connected(ctx, job->rv, job->card, job->protocol, card, active_protocol);
    }

    ScardCode transmit(ScardHandle card, std::uint32_t protocol, std::span<const std::uint8_t> command,
                       std::span<std::uint8_t> receive, std::size_t& received) override
    {
        received = 0;
        if (call_pending(card))
            return SCARD_E_SHARING_VIOLATION;
        const SCARD_IO_REQUEST* pci = SCARD_PCI_RAW;
        if (protocol == scard::protocol_t0)
            pci = SCARD_PCI_T0;
        else if (protocol == scard::protocol_t1)
            pci = SCARD_PCI_T1;
        DWORD length = static_cast<DWORD>(receive.size());
        const LONG rv = SCardTransmit(static_cast<SCARDHANDLE>(card), pci, command.data(),
                                      static_cast<DWORD>(command.size()), nullptr, receive.data(), &length);
        received = rv == SCARD_S_SUCCESS ? std::min<std::size_t>(length, receive.size()) : 0;
        return code_of(rv);
    }

    ScardCode disconnect(ScardHandle card, std::uint32_t disposition) override
    {
        const auto handle = static_cast<SCARDHANDLE>(card);
        std::unique_lock lock(m_handles->mutex);
        SCARDCONTEXT context = 0;
        if (auto c = m_handles->contexts.find(handle); c != m_handles->contexts.end()) {
            context = c->second;
            m_handles->contexts.erase(c);
        }
        if (auto it = m_handles->pending.find(handle); it != m_handles->pending.end()) {
            it->second->disconnect = disposition;
            return SCARD_S_SUCCESS;
        }
        if (disposition == SCARD_LEAVE_CARD) {
            lock.unlock();
            return code_of(SCardDisconnect(handle, disposition));
        }
        // Nothing to wait for but the disconnect itself, which is left to the helper at once.
        auto job = std::make_shared<PendingCall>();
        job->kind = PendingCall::Kind::disconnect;
        job->card = handle;
        job->context = context;
        job->abandoned = true;
        job->disconnect = disposition;
        if (!start_call(job)) {
            lock.unlock();
            return code_of(SCardDisconnect(handle, disposition));
        }
        return SCARD_S_SUCCESS;
    }

    ScardCode begin_transaction(ScardHandle card, std::uint32_t timeout_ms) override
    {
        const auto handle = static_cast<SCARDHANDLE>(card);
        std::unique_lock lock(m_handles->mutex);
        std::shared_ptr<PendingCall> job;
        if (auto it = m_handles->pending.find(handle); it != m_handles->pending.end()) {
            // A begin that an earlier caller gave up on is still the one to wait for; a
            // reconnect still waiting has not yet acknowledged the reset.
            if (it->second->kind == PendingCall::Kind::reconnect)
                return SCARD_W_RESET_CARD;
            if (it->second->kind == PendingCall::Kind::disconnect)
                return SCARD_E_INVALID_HANDLE;
            job = it->second;
        } else {
            job = new_call(PendingCall::Kind::begin, handle);
            if (!start_call(job)) {
                lock.unlock();
                return code_of(SCardBeginTransaction(handle));
            }
        }
        return wait_for(lock, *job, timeout_ms);
    }

    ScardCode end_transaction(ScardHandle card, std::uint32_t disposition) override
    {
        if (call_pending(card))
            return SCARD_E_SHARING_VIOLATION;
        return code_of(SCardEndTransaction(static_cast<SCARDHANDLE>(card), disposition));
    }

    ScardCode reconnect(ScardHandle card, std::uint32_t share_mode, std::uint32_t preferred_protocols,
                        std::uint32_t initialization, std::uint32_t timeout_ms, std::uint32_t& active_protocol) override
    {
        active_protocol = 0;
        const auto handle = static_cast<SCARDHANDLE>(card);
        std::unique_lock lock(m_handles->mutex);
        std::shared_ptr<PendingCall> job;
        if (auto it = m_handles->pending.find(handle); it != m_handles->pending.end()) {
            // A reconnect that an earlier caller gave up on is still the one to wait for.
            if (it->second->kind != PendingCall::Kind::reconnect)
                return SCARD_E_SHARING_VIOLATION;
            job = it->second;
        } else {
            job = new_call(PendingCall::Kind::reconnect, handle);
            job->share_mode = share_mode;
            job->preferred_protocols = preferred_protocols;
            job->initialization = initialization;
            if (!start_call(job)) {
                lock.unlock();
                DWORD protocol = 0;
                const LONG rv = SCardReconnect(handle, share_mode, preferred_protocols, initialization, &protocol);
                active_protocol = static_cast<std::uint32_t>(protocol);
                return code_of(rv);
            }
        }
        const ScardCode rv = wait_for(lock, *job, timeout_ms);
        if (rv != scard::e_timeout)
            active_protocol = static_cast<std::uint32_t>(job->protocol);
        return rv;
    }

private:
    ScardCode connected(SCARDCONTEXT context, LONG rv, SCARDHANDLE handle, DWORD protocol, ScardHandle& card,
                        std::uint32_t& active_protocol)
    {
        card = handle;
        active_protocol = static_cast<std::uint32_t>(protocol);
        if (rv == SCARD_S_SUCCESS) {
            std::lock_guard lock(m_handles->mutex);
            m_handles->contexts[handle] = context;
        }
        return code_of(rv);
    }

    // With the lock held.
    std::shared_ptr<PendingCall> new_call(PendingCall::Kind kind, SCARDHANDLE card)
    {
        auto job = std::make_shared<PendingCall>();
        job->kind = kind;
        job->card = card;
        if (auto c = m_handles->contexts.find(card); c != m_handles->contexts.end())
            job->context = c->second;
        return job;
    }

    // With the lock held: records the call as pending on its handle and starts its helper; false,
    // with nothing recorded, when no thread can be started.
    bool start_call(const std::shared_ptr<PendingCall>& job)
    {
        m_handles->pending[job->card] = job;
        try {
            std::thread([handles = m_handles, job] { finish_call(handles, job); }).detach();
        } catch (const std::system_error&) {
            m_handles->pending.erase(job->card);
            return false;
        }
        return true;
    }

    // Waits up to `timeout_ms` for the pending call, which is left to its helper on a timeout.
    ScardCode wait_for(std::unique_lock<std::mutex>& lock, PendingCall& job, std::uint32_t timeout_ms)
    {
        job.abandoned = false;
        if (!m_handles->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return job.done; })) {
            job.abandoned = true;
            return SCARD_E_TIMEOUT;
        }
        return code_of(job.rv);
    }

    // The handle's context lock is taken by a call still waiting: any other call would block.
    bool call_pending(ScardHandle card)
    {
        std::lock_guard lock(m_handles->mutex);
        return m_handles->pending.contains(static_cast<SCARDHANDLE>(card));
    }

    std::shared_ptr<Handles> m_handles = std::make_shared<Handles>();
};

class SteadyCardClock final : public CardClock {
public:
    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
    void sleep_for(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

} // namespace

std::shared_ptr<PcscApi> pcsc_lite_api()
{
    static const auto api = std::make_shared<PcscLiteApi>();
    return api;
}

std::shared_ptr<CardClock> steady_card_clock()
{
    static const auto clock = std::make_shared<SteadyCardClock>();
    return clock;
}

CardPlatform pcsc_lite_platform()
{
    return CardPlatform{pcsc_lite_api(), steady_card_clock()};
}

} // namespace vellum::core::eid
