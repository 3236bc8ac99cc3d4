#include "app/role_dispatch.h"

#include "utils/app_identity.h"

#include <QApplication>
#include <cstdio>

namespace qo::app {

int dispatch(int argc, char* argv[])
{
    QApplication app(argc, argv);
    std::printf("%s %s\n", qo::identity::PRODUCT_NAME, qPrintable(qo::identity::appVersion()));
    return 0;
}

} // namespace qo::app
