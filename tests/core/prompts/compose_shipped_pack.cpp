// Rebuilds the `default` Auto of the shipped prompt pack from the shipped
// module source, after the source changed:
//   compose_shipped_pack data/_defaults/prompts.yaml data/prompt_modules/auto/source.yaml
// Every other entry of the pack is kept as written; the shared
// `specimen_routing` becomes the routing text of the full default Auto, so an
// Auto without routing of its own falls back to the same rules.
#include "core/prompts/auto_module_profiles.h"
#include "core/prompts/modular_auto.h"
#include "core/prompts/prompt_pack.h"
#include "base/errors.h"
#include "utils/yaml.h"

#include <QCoreApplication>
#include <QFile>
#include <QSaveFile>

#include <cstdio>

using namespace qo;

namespace {

constexpr const char* kHeader =
    "# 설치 공식 프롬프트 (릴리스마다 함께 배포).\n"
    "# default 항목과 specimen_routing은 prompt_modules/auto/source.yaml에서 만들어진다:\n"
    "# 원본을 고친 뒤 compose_shipped_pack으로 다시 만든다. 직접 고치면 검증에 실패한다.\n";

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 3) {
        std::fprintf(stderr, "usage: compose_shipped_pack <prompts.yaml> <source.yaml>\n");
        return 2;
    }
    try {
        QFile packFile(args.at(1));
        if (!packFile.open(QIODevice::ReadOnly))
            throw OsError(QStringLiteral("cannot read ") + args.at(1));
        Json pack = yaml::load(packFile.readAll());
        if (!pack.is_object())
            throw InvalidValueError("the pack is not a mapping");
        const Json source = prompts::load_source(args.at(2));
        const Json entry = prompts::prompt_data(prompts::create_state(std::nullopt, source));
        pack["default"] = entry;
        pack["specimen_routing"] = entry.at("specimen_routing");
        prompts::validate_pack(pack);

        QSaveFile out(args.at(1));
        if (!out.open(QIODevice::WriteOnly))
            throw OsError(QStringLiteral("cannot write ") + args.at(1));
        out.write(kHeader);
        out.write(yaml::dump(pack));
        if (!out.commit())
            throw OsError(QStringLiteral("cannot write ") + args.at(1));
    } catch (const Error& e) {
        std::fprintf(stderr, "%s\n", qPrintable(e.message()));
        return 1;
    }
    return 0;
}
