// The desktop library's entry point, called by the executable for every
// start it does not run itself.

#include "app/role_dispatch.h"

extern "C" __attribute__((visibility("default"))) int quillorbit_desktop_main(int argc, char* argv[])
{
    return qo::app::dispatch(argc, argv);
}

