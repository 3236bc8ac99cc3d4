// Another process changing the prompts under an open editor. One JSON request
// on stdin: {"action": "store" | "save" | "file" | "broken", "key": <mode key>,
// "user": <text>}. "store" saves the prompt store's pack with that prompt's
// User text replaced (no expected revision); "save" does so and exports the
// pack to prompts.yaml as another window's ordinary save does; "file"
// rewrites prompts.yaml (where the editor exports it) with that change, as a person
// editing the file would; "broken" leaves it holding the text in YAML that no
// longer parses, as a person's slip would. One JSON line on stdout:
// {"ok": true} or {"ok": false, "error": <message>}.
#include "core/prompts/prompt_profiles.h"
#include "utils/json.h"
#include "utils/paths.h"
#include "utils/yaml.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSaveFile>

#include <cstdio>

using namespace qo;

namespace {

// Where the editor exports: the store's folder once it is bound to an account, else the base directory.
QString exportPath()
{
    prompts::PromptProfiles store;
    return QDir(store.identity().is_null() ? paths::get_base_dir() : store.data_dir()).filePath(QStringLiteral("prompts.yaml"));
}

void writeExport(const QByteArray& text)
{
    QSaveFile file(exportPath());
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit())
        throw Error(file.errorString());
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QFile input;
    input.open(stdin, QIODevice::ReadOnly);
    const Json request = json::tryParse(input.readAll()).value_or(Json::object());
    const std::string action = request.value("action", std::string());
    const std::string key = request.value("key", std::string());
    const std::string user = request.value("user", std::string());
    Json answer{{"ok", true}};
    try {
        if (action == "store" || action == "save") {
            prompts::PromptProfiles store;
            Json pack = store.snapshot()["effective"];
            pack[key]["user"] = user;
            store.save_personal(pack);
            if (action == "save")
                writeExport(QByteArray("# Prompts for Text Extraction and Formatting\n\n") + yaml::dump(pack));
        } else if (action == "file") {
            Json pack = yaml::load(yaml::read_file(exportPath()));
            pack[key]["user"] = user;
            writeExport(QByteArray("# edited by hand\n") + yaml::dump(pack));
        } else if (action == "broken") {
            writeExport(yaml::read_file(exportPath()) + "\n" + QByteArray::fromStdString(key) + ": {user: \"" +
                        QByteArray::fromStdString(user) + "\"\n");
        } else {
            throw Error(QStringLiteral("unknown action"));
        }
    } catch (const std::exception& error) {
        answer = Json{{"ok", false}, {"error", error.what()}};
    }
    std::fputs((answer.dump() + "\n").c_str(), stdout);
    return answer["ok"] == true ? 0 : 1;
}
