// A second process on the same prompt store, for the tests of concurrent
// saves. Usage:
//   prompt_store_child once <baseDir> <dataDir> <tag> [expect|blind]
//       reads the current revision, prints "ready", waits for a line on
//       stdin, then saves one change (with or without the expected revision)
//   prompt_store_child loop <baseDir> <dataDir> <tag> <count>
//       adds <count> entries one by one, each a read-modify-write with the
//       expected revision, retrying after a conflict
// The last line on stdout is one JSON object with the outcome.

#include "core/prompts/prompt_profiles.h"
#include "utils/json.h"

#include <QCoreApplication>
#include <QTextStream>
#include <cstdio>
#include <iostream>
#include <string>

using qo::Json;
using namespace qo::prompts;

namespace {

void emit(const Json& result)
{
    std::cout << result.dump() << std::endl;
}

Json withEntry(Json pack, const QString& key, const QString& text)
{
    pack[key.toStdString()] = {{"system", "추가 시스템 (테스트)"}, {"user", text.toStdString()}};
    return pack;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 5) {
        emit({{"status", "usage"}});
        return 2;
    }
    const QString mode = args[1];
    const QString tag = args[4];
    try {
        PromptProfiles store(args[2], args[3]);
        if (mode == QLatin1String("once")) {
            const bool expect = args.value(5) != QLatin1String("blind");
            const Json snap = store.snapshot();
            const QString expected = QString::fromStdString(snap["current"].get<std::string>());
            std::cout << "ready" << std::endl;
            std::string line;
            std::getline(std::cin, line);
            const Json pack = withEntry(snap["effective"], QStringLiteral("document_custom_") + tag, tag);
            try {
                const QString id = store.save_personal(pack, expect ? std::optional(expected) : std::nullopt);
                emit({{"status", "saved"}, {"id", id.toStdString()}});
            } catch (const PromptConflict& e) {
                emit({{"status", "conflict"}, {"message", e.what()}});
            }
            return 0;
        }
        if (mode == QLatin1String("loop")) {
            const int count = args.value(5).toInt();
            int conflicts = 0;
            for (int i = 0; i < count;) {
                const Json snap = store.snapshot();
                const QString expected = QString::fromStdString(snap["current"].get<std::string>());
                const QString key = QStringLiteral("document_custom_%1_%2").arg(tag).arg(i);
                try {
                    store.save_personal(withEntry(snap["effective"], key, key), expected);
                    ++i;
                } catch (const PromptConflict&) {
                    ++conflicts;
                }
            }
            emit({{"status", "done"}, {"conflicts", conflicts}});
            return 0;
        }
    } catch (const qo::Error& e) {
        emit({{"status", "error"}, {"type", e.typeName()}, {"message", e.what()}});
        return 1;
    }
    emit({{"status", "usage"}});
    return 2;
}
