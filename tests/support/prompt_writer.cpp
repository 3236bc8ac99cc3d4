// Another process changing the prompts under an open editor. One JSON request
// on stdin: {"action": "store" | "file", "key": <mode key>, "user": <text>}.
// "store" saves the prompt store's pack with that prompt's User text replaced
// (as another window's save would, no expected revision); "file" rewrites
// prompts.yaml in the base directory with that change, as a person editing
// the file would. One JSON line on stdout: {"ok": true} or {"ok": false,
// "error": <message>}.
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

void rewriteFile(const std::string& key, const std::string& user)
{
    const QString path = QDir(paths::get_base_dir()).filePath(QStringLiteral("prompts.yaml"));
    Json pack = yaml::load(yaml::read_file(path));
    pack[key]["user"] = user;
    QSaveFile file(path);
    const QByteArray text = QByteArray("# edited by hand\n") + yaml::dump(pack);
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
        if (action == "store") {
            prompts::PromptProfiles store;
            Json pack = store.snapshot()["effective"];
            pack[key]["user"] = user;
            store.save_personal(pack);
        } else if (action == "file") {
            rewriteFile(key, user);
        } else {
            throw Error(QStringLiteral("unknown action"));
        }
    } catch (const std::exception& error) {
        answer = Json{{"ok", false}, {"error", error.what()}};
    }
    std::fputs((answer.dump() + "\n").c_str(), stdout);
    return answer["ok"] == true ? 0 : 1;
}
