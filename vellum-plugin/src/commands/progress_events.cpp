#include "commands/progress_events.h"

namespace vellum::plugin {

nlohmann::ordered_json progress_payload(ProgressStep step)
{
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["step"] = std::string(progress_step_name(step));
    return payload;
}

void emit_progress(shell::AppHandle& app, ProgressStep step)
{
    // The shell drops an event nobody listens to; progress is informative only.
    app.emit(progress_event, progress_payload(step));
}

ProgressReporter make_progress_reporter(std::shared_ptr<shell::AppHandle> app)
{
    return [app = std::move(app)](ProgressStep step) { emit_progress(*app, step); };
}

} // namespace vellum::plugin
