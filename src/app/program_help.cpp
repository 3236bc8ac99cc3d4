#include "app/program_help.h"

#include "utils/app_identity.h"

#include <QCoreApplication>
#include <QString>

#include <cstdio>
#include <cstring>

namespace qo::app {

namespace {

// Korean text sits only in the last column, so that the columns stay
// aligned in a terminal (a Hangul syllable is two columns wide).
constexpr const char kUsage[] = R"(사용법:
  quillorbit
      알림 영역(트레이)에 상주합니다. 단축키로 고른 화면 영역을 AI로 정리해
      클립보드에 넣습니다. 이미 실행 중이면 그 메인 화면을 엽니다.
  quillorbit quillorbit://<action>
      실행 중인 트레이에 동작을 전달합니다.
  quillorbit --help
      이 도움말을 보여 줍니다.
  quillorbit --version
      제품 이름과 버전을 보여 줍니다.

quillorbit:// 동작:
  capture        영역 캡처를 시작합니다.
  multi          여러 영역 캡처를 켜거나 끕니다.
  document       문서 작성을 시작합니다.
  history        기록 창을 엽니다.
  paste          확인을 받은 뒤, 앞에 있던 창에 붙여넣습니다.
  copy           마지막 결과를 클립보드에 다시 넣습니다.
  task/<ID>      기록 창에서 그 작업을 보여 줍니다.
  update         내려받아 둔 업데이트를 지금 적용합니다.

자세한 설명: man quillorbit
)";

void print(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

} // namespace

std::optional<int> answer_help_or_version(int argc, char* argv[])
{
    if (argc != 2)
        return std::nullopt;
    const bool help = std::strcmp(argv[1], "--help") == 0;
    if (!help && std::strcmp(argv[1], "--version") != 0)
        return std::nullopt;
    // The version of an installed tree is read beside it, through the application's path.
    QCoreApplication app(argc, argv);
    const QString product = QString::fromUtf8(identity::PRODUCT_NAME);
    const QString version = identity::appVersion();
    if (help)
        print(product + QLatin1Char(' ') + version + QStringLiteral(" - ") + QString::fromUtf8(identity::PRODUCT_TAGLINE) +
              QStringLiteral("\n\n") + QString::fromUtf8(kUsage));
    else
        print(product + QLatin1Char(' ') + version + QLatin1Char('\n'));
    return 0;
}

} // namespace qo::app
