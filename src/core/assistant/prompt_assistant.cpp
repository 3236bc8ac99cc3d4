#include "core/assistant/prompt_assistant.h"

#include "utils/model_catalog.h"

#include <QHash>

namespace qo::assistant {

namespace {
QString textOf(const Json& value)
{
    if (value.is_string())
        return QString::fromStdString(value.get_ref<const std::string&>());
    if (value.is_null())
        return {};
    return QString::fromStdString(json::dumps(value, json::compact(false)));
}

bool present(const Json& object, const char* key)
{
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return false;
    if (it->is_string())
        return !it->get_ref<const std::string&>().empty();
    if (it->is_boolean())
        return it->get<bool>();
    return true;
}
} // namespace

QString relay_error_message(const QString& code)
{
    // Kept in step with the relay client's table; the relay area is the owner.
    static const QHash<QString, QString> messages = {
        {QStringLiteral("model_search_disabled"), QStringLiteral("선택한 모델은 외부 웹 검색을 지원하지 않습니다. 검색을 지원하는 모델을 선택하세요.")},
        {QStringLiteral("model_option_not_supported"), QStringLiteral("선택한 모델에서 지원하지 않는 생성 설정입니다.")},
        {QStringLiteral("hospital_search_disabled"), QStringLiteral("병원보안 모델에서는 외부 웹 검색을 사용하지 않습니다. 일반 AI 모델로 자동 전환하지 않았습니다.")},
        {QStringLiteral("hospital_context_too_large"), QStringLiteral("서울 리전의 128K 처리 범위를 초과했습니다. 입력을 줄여 새 작업을 시작하세요.")},
        {QStringLiteral("hospital_context_check_failed"), QStringLiteral("서울 리전의 입력 크기 확인에 실패했습니다. 다른 리전으로 전송하지 않았습니다.")},
        {QStringLiteral("hospital_option_not_supported"), QStringLiteral("선택한 병원보안 모델이 이 생성 옵션을 지원하지 않습니다. 다른 모델로 전환하지 않았습니다.")},
        {QStringLiteral("registration_required"), QStringLiteral("Quillorbit 이용 등록을 확인하세요. 도움말의 업데이트 등록에서 연결할 수 있습니다.")},
        {QStringLiteral("service_disabled"), QStringLiteral("관리자가 AI 서비스를 일시 중지했습니다.")},
        {QStringLiteral("provider_not_configured"), QStringLiteral("이 기능은 관리자의 서버 연결 준비가 필요합니다.")},
        {QStringLiteral("provider_auth"), QStringLiteral("서비스 인증을 확인해야 합니다. 관리자에게 알려주세요.")},
        {QStringLiteral("provider_permission"), QStringLiteral("공급자 계정의 API 이용 권한을 확인해야 합니다. 관리자에게 알려주세요.")},
        {QStringLiteral("provider_retention_restricted"), QStringLiteral("공급자가 기록 비저장 요청을 허용하지 않습니다. 관리자가 계정 권한을 확인해야 합니다.")},
        {QStringLiteral("provider_model_unavailable"), QStringLiteral("선택한 모델을 공급자에서 사용할 수 없습니다. 다른 모델로 자동 변경하지 않았습니다.")},
        {QStringLiteral("provider_busy"), QStringLiteral("AI 제공자의 요청 한도에 도달했습니다. 잠시 후 다시 시도하세요.")},
        {QStringLiteral("provider_error"), QStringLiteral("AI 제공자가 요청을 처리하지 못했습니다. 관리자에게 문의하세요.")},
        {QStringLiteral("provider_transient"), QStringLiteral("AI 제공자에 일시 오류가 발생했습니다. 잠시 후 다시 시도하세요.")},
        {QStringLiteral("outcome_unknown"), QStringLiteral("서버 처리 결과를 확인할 수 없습니다. 추가 자동 시도는 중단했습니다. 상태를 확인하거나 새 시도를 시작하세요.")},
        {QStringLiteral("request_in_progress"), QStringLiteral("같은 요청이 아직 처리 중입니다. 중복 전송하지 않았습니다.")},
        {QStringLiteral("result_not_retained"), QStringLiteral("이 요청은 이미 처리되었습니다. 서버에 결과 본문을 보관하지 않아 복원할 수 없습니다.")},
        {QStringLiteral("request_conflict"), QStringLiteral("요청 식별자가 다른 작업과 충돌했습니다. 새 시도를 시작하세요.")},
        {QStringLiteral("too_many_requests"), QStringLiteral("동시 작업이 많습니다. 진행 중인 작업이 끝난 뒤 다시 시도하세요.")},
        {QStringLiteral("request_too_large"), QStringLiteral("전송 크기가 너무 큽니다. 이미지 해상도나 녹음 구간을 줄여 주세요.")},
        {QStringLiteral("model_not_allowed"), QStringLiteral("서버에서 지원하지 않는 모델입니다. 앱과 서버 설정을 확인하세요.")},
    };
    static const QString generic = QStringLiteral("중앙 API 서버에 연결하지 못했거나 응답이 올바르지 않습니다.");
    static const QStringList transient = {QStringLiteral("provider_http_500"), QStringLiteral("provider_http_502"),
                                          QStringLiteral("provider_http_503"), QStringLiteral("provider_http_504")};
    if (code.startsWith(QLatin1String("provider_http_")))
        return messages.value(transient.contains(code) ? QStringLiteral("provider_transient")
                                                       : QStringLiteral("provider_error"));
    return messages.value(code, generic);
}

void check_prompt_result_error(const Json& result)
{
    if (result.is_string())
        throw PromptAssistantError(QString::fromStdString(result.get_ref<const std::string&>()));
    if (!result.is_object() || !present(result, "error_code"))
        return;
    const QString code = textOf(result.at("error_code"));
    const QString requestId = result.contains("request_id") ? textOf(result.at("request_id")) : QString();
    QString message = result.contains("text") && result.at("text").is_string()
        ? QString::fromStdString(result.at("text").get_ref<const std::string&>()).trimmed()
        : QString();
    if (message.isEmpty())
        message = relay_error_message(code);
    throw PromptAssistantError(message, code, requestId);
}

bool keeps_capture_model(const QString& model)
{
    return models::is_hospital_model(model) || models::is_bizrouter_model(model);
}

} // namespace qo::assistant
