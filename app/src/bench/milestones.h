#pragma once
// The start-up milestones that both programs of the start-up benchmark report, the same way.
#include <fmt/core.h>
#include <time.h>

#include <cstdio>
#include <string_view>

namespace vellum::bench {

// Runs at the start of the document and posts to the script message handler "vellumMilestone":
// "first-frame" once the document's first frame has been painted, then "content <text>" once a
// frame has been painted that shows the document's first h1 with its text (it has a text, a box
// and is not hidden). A callback of an animation frame runs before that frame is painted, so
// the callback of the next frame runs after it.
inline constexpr const char* milestone_script = R"JS((() => {
  const post = (m) => window.webkit.messageHandlers.vellumMilestone.postMessage(m);
  requestAnimationFrame(() => requestAnimationFrame(() => post('first-frame')));
  const watch = () => {
    const h = document.querySelector('h1');
    const text = h ? h.textContent.trim() : '';
    if (text && h.getClientRects().length && getComputedStyle(h).visibility === 'visible')
      requestAnimationFrame(() => post('content ' + text));
    else
      requestAnimationFrame(watch);
  };
  requestAnimationFrame(watch);
})();)JS";

// Writes "<milestone> <CLOCK_MONOTONIC in ns>" as one line on standard output, at once.
inline void print_milestone(std::string_view milestone)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    fmt::print("{} {}\n", milestone, static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    std::fflush(stdout);
}

} // namespace vellum::bench
