#pragma once

// The argument types and bodies of the commands: the face of this layer to the dispatcher
// above it (dispatch/), whose table decodes into these types and names these bodies. Each
// body lives in its own file `commands/<command>.cpp`, receives everything it needs in a
// CommandContext, and returns the reply. The dispatcher has already decoded the arguments,
// read the file a command names, checked the PIN state, and catches anything a body lets
// escape.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app_handle.h"
#include "base/args.h"
#include "base/log.h"
#include "base/pin_channel.h"
#include "base/plugin_error.h"
#include "commands/progress_events.h"
#include "core/environment.h"
#include "core/secret.h"
#include "eid/pcsc_api.h"
#include "eid/pin.h"
#include "flow/request.h"
#include "invoke_message.h"

namespace vellum::plugin {

// Decoded arguments, one struct per command, fields in the order the command decodes them.
// Commands without arguments get NoArgs.
struct NoArgs {};
struct SubmitPinArgs {
    core::SecretString pin;
};
struct RequestCertificateArgs {
    ContactDataDto contact;
    core::Environment environment;
    core::SecretString p12_password;
};
struct ResumeCertificateRequestArgs {
    std::string keystore_path;
    core::SecretString p12_password;
};
struct RenewCertificateArgs {
    std::string old_p12_path;
    core::SecretString old_p12_password;
    ContactDataDto contact;
    core::Environment environment;
    core::SecretString p12_password;
};
struct RevokeCertificateArgs {
    std::string public_key_identifier;
    RevocationReason reason;
    core::Environment environment;
};
struct CertificateStatusArgs {
    std::string p12_path;
    core::SecretString p12_password;
    core::Environment environment;
};
struct ListCertificatesArgs {
    core::Environment environment;
};
struct InspectKeystoreArgs {
    std::string keystore_path;
    core::SecretString p12_password;
};
struct DiscardPendingRequestArgs {
    std::string keystore_path;
};
struct ActivateEtkArgs {
    std::string p12_path;
    core::SecretString p12_password;
    core::Environment environment;
};
struct CompleteEtkArgs {
    std::string keystore_path;
    core::SecretString p12_password;
};

using CommandArgs =
    std::variant<NoArgs, SubmitPinArgs, RequestCertificateArgs, ResumeCertificateRequestArgs, RenewCertificateArgs,
                 RevokeCertificateArgs, CertificateStatusArgs, ListCertificatesArgs, InspectKeystoreArgs,
                 DiscardPendingRequestArgs, ActivateEtkArgs, CompleteEtkArgs>;

namespace commands {
struct PreparedResume;
}

// Everything one command call hands its body.
struct CommandContext {
    std::string command;
    CommandArgs args;
    // The whole file named by the command's path argument (keystorePath, oldP12Path, p12Path)
    // for the commands that read one; empty for the others.
    std::vector<std::uint8_t> file;
    // The shared PIN state, for the commands whose row asks for it; null for the others.
    std::shared_ptr<PinState> pin_state;
    std::shared_ptr<shell::AppHandle> app;
    // How PIN requests wait (the real 120 s wait unless a test replaced it).
    PinWait pin_wait = wait_for_pin;
    // Where the command reaches the card (pcsc-lite unless a test put a simulated reader there).
    core::eid::CardPlatform card_platform;
    // How the certificate fetch pauses between attempts (a real sleep unless a test replaced it).
    core::flow::Pause fetch_pause = core::flow::sleep_pause;
    // What resume_certificate_request's task step found in the keystore, for its body; null for
    // every other command.
    std::shared_ptr<const commands::PreparedResume> prepared_resume;

    template <class T>
    [[nodiscard]] T& args_as()
    {
        return std::get<T>(args);
    }
    template <class T>
    [[nodiscard]] const T& args_as() const
    {
        return std::get<T>(args);
    }

    // The PIN provider for the command's eID signer (needs pin_state).
    [[nodiscard]] core::eid::SharedPinProvider pin_provider() const
    {
        return make_pin_provider(app, pin_state, pin_wait);
    }
    // The progress reporter for the command's flow.
    [[nodiscard]] ProgressReporter progress() const { return make_progress_reporter(app); }
    // Logs at level Warn under the target "vellum_plugin::commands::desktop".
    void warn(std::string_view message) const { log_warning(*app, message); }
};

} // namespace vellum::plugin

namespace vellum::plugin::commands {

// The two PIN commands, answered inside the handler.
[[nodiscard]] shell::InvokeReply submit_pin(CommandContext& ctx);
[[nodiscard]] shell::InvokeReply cancel_pin_request(CommandContext& ctx);
[[nodiscard]] shell::InvokeReply list_readers(CommandContext& ctx);
[[nodiscard]] shell::InvokeReply read_eid_identity(CommandContext& ctx);
[[nodiscard]] shell::InvokeReply request_certificate(CommandContext& ctx);
[[nodiscard]] shell::InvokeReply resume_certificate_request(CommandContext& ctx);
[[nodiscard]] shell::InvokeReply renew_certificate(CommandContext& ctx);
[[nodiscard]] shell::InvokeReply revoke_certificate(CommandContext& ctx);
[[nodiscard]] shell::InvokeReply certificate_status(CommandContext& ctx);
[[nodiscard]] shell::InvokeReply list_certificates(CommandContext& ctx);
[[nodiscard]] shell::InvokeReply inspect_keystore(CommandContext& ctx);
[[nodiscard]] shell::InvokeReply list_pending_requests(CommandContext& ctx);
[[nodiscard]] shell::InvokeReply discard_pending_request(CommandContext& ctx);
[[nodiscard]] shell::InvokeReply activate_etk(CommandContext& ctx);
[[nodiscard]] shell::InvokeReply complete_etk(CommandContext& ctx);

// Runs in the command task of resume_certificate_request, after the file is read and before
// the work moves to the blocking pool (the keystore check and the sidecar read). An error ends
// the call there; success goes on to the body, which finds what this step found in the context.
[[nodiscard]] PluginResult<void> prepare_resume_certificate_request(CommandContext& ctx);

} // namespace vellum::plugin::commands
