// orvalis-tavrin's start-up as the benchmark measures it: reports its milestones on standard
// output, then keeps running until it is ended.
#include "bench/milestones.h"
#include "lib/run_app.h"

int main()
{
    vellum::shell::gtk::Options options;
    options.on_milestone = vellum::bench::print_milestone;
    options.milestone_script = vellum::bench::milestone_script;
    vellum::app::run_app_with(std::move(options));
}
