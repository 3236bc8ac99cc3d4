// A second process for the installer's tests, so that a test can stop an
// install or a roll-back at any step: "install <zip> <version> <install>"
// or "rollback <install> <backup>". Exit status 0 when it succeeded.
#include "core/updates/update_installer.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>

#include <cstdio>

using namespace qo::updates;

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    try {
        if (args.size() == 4 && args[0] == QLatin1String("install")) {
            QFile zip(args[1]);
            if (!zip.open(QIODevice::ReadOnly))
                return 2;
            const QByteArray bytes = zip.readAll();
            UpdateRelease release;
            release.version = args[2];
            release.asset.sha256 = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
            release.asset.size = bytes.size();
            install_linux_update(args[1], release, args[3]);
            return 0;
        }
        if (args.size() == 3 && args[0] == QLatin1String("rollback"))
            return roll_back_update(args[1], args[2]) ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 2;
}
