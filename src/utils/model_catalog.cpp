/*
 * Keeps the fixed tables of AI models and answers lookups in them by exact id. Two tables with
 * different texts carry the load: the catalogue behind find_profile and model_label, and the menu
 * behind find_user_model and display_model. Each list is a function-local static, built on its
 * first call and constant afterwards, so hospital_models can safely build the catalogue on demand
 * and the lookups can return pointers into the lists. A model meant for the menu needs a row in
 * both tables.
 */
#include "utils/model_catalog.h"

#include "base/errors.h"


namespace qo::models {

namespace {

const QString kBizDetail = QStringLiteral(
    "BizRouter 국내 추론 · Quillorbit 중계 구간의 국내 처리는 보장되지 않습니다. 외부 웹 검색은 지원하지 않습니다.");

} // namespace

const QList<ModelProfile>& model_profiles()
{
    // Rows fill ModelProfile by position (id, name, route, detail, status). All five are QString,
    // so a swapped pair still compiles and only shows up as wrong text.
    static const QList<ModelProfile> profiles = {
        {QStringLiteral("gemini-3.8-flash"), QStringLiteral("Gemini 3.8 Flash"), QStringLiteral("Google Gemini"),
         QStringLiteral("화면 분석과 문서 작성, 저장 검증, 외부 웹 검색을 지원합니다."),
         QStringLiteral("일반 · 외부 처리")},
        {QStringLiteral("gemini-3.7-flash"), QStringLiteral("Gemini 3.7 Flash"), QStringLiteral("Google Gemini · 기본"),
         QStringLiteral("기존 화면 분석과 문서 작성에 사용하던 기본 모델입니다. 외부 웹 검색을 지원합니다."),
         QStringLiteral("일반 · 외부 처리")},
        {QString::fromLatin1(DEEPSEEK_MODEL), QStringLiteral("DeepSeek 4.1 Flash"), QStringLiteral("OpenRouter · 외부 서비스"),
         QStringLiteral("이미지 추출·문서 작성·누락 검토를 지원합니다. 추론 low, 비저장 공급자 조건을 사용하며 외부 웹 "
                        "검색은 지원하지 않습니다."),
         QStringLiteral("일반 · 외부 처리")},
        {QString::fromLatin1(SEOUL_MODEL), QStringLiteral("Gemini 2.5 Flash"), QStringLiteral("Google Cloud · 서울"),
         QStringLiteral("서울 리전에서 추론합니다. Quillorbit 중계 구간의 국내 처리는 아직 보장되지 않습니다."),
         QStringLiteral("병원보안 · 서울 추론 / 중계 구간 국내 보장 미완료")},
        {QString::fromLatin1(QWEN_MODEL), QStringLiteral("Qwen 3.8 27B"), QStringLiteral("OpenRouter · 외부 서비스"),
         QStringLiteral("현재 OpenRouter로 전송합니다. 비저장 공급자만 사용하며, 온프레미스 연결은 추후 추가합니다."),
         QStringLiteral("병원보안 · 외부 처리 / 온프레미스 전환 예정")},
        {QString::fromLatin1(BIZ_DEEPSEEK_MODEL), QStringLiteral("DeepSeek 4.1 Flash"), QStringLiteral("BizRouter · 국내 리전"),
         kBizDetail, QStringLiteral("국내 추론 · 중계 구간 국내 보장 미완료")},
        {QString::fromLatin1(BIZ_QWEN_MODEL), QStringLiteral("Qwen 3.8 27B"), QStringLiteral("BizRouter · 국내 리전"),
         kBizDetail, QStringLiteral("국내 추론 · 중계 구간 국내 보장 미완료")},
    };
    return profiles;
}

const QList<ModelProfile>& hospital_models()
{
    // Both lookups are dereferenced unchecked, so these two ids must keep their rows in
    // model_profiles(). The rows are copies.
    static const QList<ModelProfile> rows = {*find_profile(QString::fromLatin1(SEOUL_MODEL)),
                                             *find_profile(QString::fromLatin1(QWEN_MODEL))};
    return rows;
}

const QList<QString>& bizrouter_models()
{
    static const QList<QString> ids = {QString::fromLatin1(BIZ_DEEPSEEK_MODEL), QString::fromLatin1(BIZ_QWEN_MODEL)};
    return ids;
}

const QList<UserModel>& user_models()
{
    // The catalogue gives both DeepSeek rows the same name; here the label of the BizRouter one
    // adds the region, because the menu shows no route.
    static const QList<UserModel> models = {
        {QStringLiteral("gemini-3.8-flash"), QStringLiteral("Gemini 3.8 Flash"), true},
        {QStringLiteral("gemini-3.7-flash"), QStringLiteral("Gemini 3.7 Flash"), true},
        {QString::fromLatin1(DEEPSEEK_MODEL), QStringLiteral("DeepSeek 4.1 Flash"), true},
        {QString::fromLatin1(BIZ_DEEPSEEK_MODEL), QStringLiteral("DeepSeek 4.1 Flash (국내 리전)"), true},
        {QString::fromLatin1(QWEN_MODEL), QStringLiteral("Qwen 3.8"), true},
        {QString::fromLatin1(BIZ_QWEN_MODEL), QStringLiteral("Qwen 3.8 27B (국내 리전)"), true},
        {QString::fromLatin1(SEOUL_MODEL), QStringLiteral("Gemini 2.5 Flash (서울 리전)"), true},
    };
    return models;
}

const QList<QString>& legacy_models()
{
    // These ids have no catalogue row: is_supported_model accepts them, but find_profile gives
    // nullptr and model_label shows the bare id.
    static const QList<QString> ids = {QStringLiteral("gemini-3.5-flash-lite"), QStringLiteral("gemini-3-flash-preview")};
    return ids;
}

const ModelProfile* find_profile(const QString& id)
{
    for (const ModelProfile& profile : model_profiles())
        if (profile.id == id)
            return &profile;
    return nullptr;
}

bool is_supported_model(const QString& id)
{
    return find_profile(id) != nullptr || legacy_models().contains(id);
}

const UserModel* find_user_model(const QString& id)
{
    // The enabled flag is not looked at, so an entry switched off would still be found.
    for (const UserModel& model : user_models())
        if (model.id == id)
            return &model;
    return nullptr;
}

// A prefix test, unlike the list test below: "hospital/other" counts as a hospital model, while
// "bizrouter/other" is not a BizRouter one.
bool is_hospital_model(const QString& model) { return model.startsWith(QLatin1String("hospital/")); }
bool is_bizrouter_model(const QString& model) { return bizrouter_models().contains(model); }

QString model_label(const QString& model)
{
    // An empty value gives the bare id, not "Gemini 3.7 Flash (...)". The literal repeats
    // DEFAULT_MODEL and has to change with it.
    if (model.isEmpty())
        return QStringLiteral("gemini-3.7-flash");
    if (const ModelProfile* profile = find_profile(model))
        return profile->name + QStringLiteral(" (") + profile->route + QLatin1Char(')');
    return model;
}

QString display_model(const QString& model)
{
    if (const UserModel* entry = find_user_model(model))
        return entry->label;
    return model;
}

} // namespace qo::models
