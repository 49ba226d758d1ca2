#pragma once

// What the request and renewal commands share: the road of a certificate request from the
// connected card to the reply.

#include <functional>
#include <string>
#include <vector>

#include "app_handle.h"
#include "base/plugin_error.h"
#include "commands/commands.h"
#include "commands/outcome.h"
#include "commands/progress_events.h"
#include "core/environment.h"
#include "core/error.h"
#include "core/secret.h"
#include "eid/card_session.h"
#include "flow/request.h"
#include "keystore/checkpoint.h"
#include "ra/records.h"

namespace vellum::plugin {

// Goes on from a submitted request whose checkpoint is `checkpoint`: without a usable answer it
// stays pending (not_delivered, the error's text as detail); with one, the answer goes into the
// checkpoint's sidecar and, when eHealth validated the request at once, the certificate is
// fetched (3 s apart, 20 attempts) and the ETK registered; otherwise it stays pending
// (manual_validation).
[[nodiscard]] core::flow::FlowOutcome fetch_submitted(const core::flow::Submission& submission, Checkpoint& checkpoint,
                                                      const core::SecretString& password,
                                                      const ProgressReporter& progress, core::Environment environment,
                                                      shell::AppHandle& app,
                                                      const core::flow::Pause& pause = core::flow::sleep_pause);

// Fetches the certificate of a checkpointed request (the keystore at `keystore_path`, its
// sidecar's record `record`) and registers its ETK, whose key goes into the sidecar
// (etk_registration, written durably) before completeETKregistration leaves. A registration the
// record already holds, whose ETK eHealth has registered, finishes the keystore without another;
// where eHealth holds none, a new one is registered. Every failure is a pending outcome
// (etk_failed for the ETK's).
[[nodiscard]] core::flow::FlowOutcome fetch_and_register(
    const core::flow::CertificateFetch& fetch, const core::flow::FetchPolicy& policy,
    const std::filesystem::path& keystore_path, core::flow::SidecarRecord& record, const core::SecretString& password,
    const ProgressReporter& progress, core::Environment environment,
    const core::flow::Pause& pause = core::flow::sleep_pause);

// The base service usages of the new certificate, asked for once the card is connected; the
// error ends the command before the request is prepared.
using BaseServiceUsages = std::function<core::Result<std::vector<std::string>>(const core::eid::CardSession& card)>;

// The body of request_certificate and renew_certificate: connects the card, prepares the
// request, checkpoints it (password: that of the keystores it writes), submits it and replies.
// An error of the submission removes the checkpoint (eHealth holds nothing of the request) and
// is replied; a submission goes on through fetch_submitted and finish_outcome.
[[nodiscard]] PluginResult<RequestOutcome> request_and_reply(CommandContext& ctx, const core::ra::ContactData& contact,
                                                             core::Environment environment,
                                                             const core::SecretString& password,
                                                             const BaseServiceUsages& base_service_usages);

} // namespace vellum::plugin
