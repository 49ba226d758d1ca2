/*
 * Hands the command line to run_app, which never returns.
 */
#include "lib/run_app.h"

int main(int argc, char** argv)
{
    vellum::app::run_app(argc, argv);
}
