// The executable's entry: the first argument chooses the role.

#include "app/role_dispatch.h"

int main(int argc, char* argv[])
{
    return qo::app::dispatch(argc, argv);
}
