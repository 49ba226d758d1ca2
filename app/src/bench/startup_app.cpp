// orvalis-tavrin's start-up as the benchmark measures it: prints "painted" once the page has
// painted its first frame, then keeps running until it is ended.
#include <cstdio>

#include "lib/run_app.h"

int main()
{
    vellum::shell::gtk::Options options;
    options.on_first_paint = [] {
        std::fputs("painted\n", stdout);
        std::fflush(stdout);
    };
    vellum::app::run_app_with(std::move(options));
}
