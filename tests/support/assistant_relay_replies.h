#pragma once
// Replies the loopback relay is scripted with for the prompt assistant's
// calls (one per /v1/ai/generate request, in order), and what a test reads
// back from the requests it recorded. The lab-result prompt below is the
// one these replies revise.

#include "test_server_process.h"
#include "utils/json.h"

#include <QString>
#include <optional>
#include <string>

namespace qo::test::assistant_relay {

inline const QString kToken = QStringLiteral("update-token-tester-0123456789abcdef");
inline const QString kSystem = QStringLiteral("검사 결과를 의무기록용으로 정리합니다.");
inline const QString kUser = QStringLiteral("혈액 검사 결과를 날짜순으로 정리합니다.\n");
inline const QString kRevisedUser = QStringLiteral("혈액 검사 결과를 날짜순으로 정리합니다.\n날짜는 YYYY-MM-DD로 씁니다.");

// A generate call answered with that text (a JSON reply as its dump).
inline Json generated(const std::string& text)
{
    return Json{{"path", "/v1/ai/generate"},
                {"json", {{"data", {{"candidates", Json::array({Json{{"content", {{"parts", Json::array({Json{{"text", text}}})}}}}})}}}}}};
}
inline Json generated(const Json& payload) { return generated(payload.dump()); }

// The analysis of the request against the prompt's existing rules.
inline Json analysisReply(const char* classification = "existing")
{
    return Json{{"classification", classification},
                {"relevant_rules", Json::array({"혈액 검사 결과를 날짜순으로"})},
                {"change_plan", "날짜 형식 규칙 추가"},
                {"reason", "요청한 날짜 형식이 없습니다."},
                {"editable_sections", Json::array({"user"})}};
}

// A revision of the user section.
inline Json revisionReply(const QString& user = kRevisedUser, const char* mode = "lab",
                          const char* summary = "날짜 형식 규칙 추가", const Json& assumptions = Json::array())
{
    return Json{{"response_type", "revision"},
                {"mode_id", mode},
                {"sections", {{"user", user.toStdString()}}},
                {"change_summary", Json::array({summary})},
                {"warnings", Json::array()},
                {"assumptions", assumptions}};
}

// A grade: 90 and above passes.
inline Json verdict(int score, const char* mismatch = nullptr, std::optional<bool> fullRequestPassed = std::nullopt)
{
    Json v{{"passed", score >= 90},
           {"score", score},
           {"summary", score >= 90 ? "요청을 충족합니다." : "날짜 형식이 맞지 않습니다."},
           {"matched", Json::array({"검사 항목"})},
           {"mismatches", mismatch ? Json::array({mismatch}) : Json::array()},
           {"improvement_request", score >= 90 ? "" : "날짜를 YYYY-MM-DD로 통일하세요."}};
    if (fullRequestPassed)
        v["full_request_passed"] = *fullRequestPassed;
    return v;
}

// A modular Auto's revision: one rule of one module rewritten.
inline Json moduleChange(const char* module, const char* rule, const QString& text,
                         const char* summary = "MAST 규칙 수정")
{
    return Json{{"response_type", "revision"},
                {"changes", Json::array({Json{{"id", rule}, {"module_id", module}, {"field", "user"}, {"text", text.toStdString()}}})},
                {"new_modules", Json::array()},
                {"change_summary", Json::array({summary})},
                {"warnings", Json::array()},
                {"assumptions", Json::array()}};
}

// The images a recorded generate request carried.
inline int imageParts(const RecordedRequest& request)
{
    int count = 0;
    const Json body = request.json();
    for (const Json& part : body["payload"]["contents"][0]["parts"])
        if (part.contains("inline_data"))
            ++count;
    return count;
}

// The prompt text of a recorded generate request.
inline QString promptText(const RecordedRequest& request)
{
    const Json text = request.json()["payload"]["contents"][0]["parts"][0]["text"];
    return text.is_string() ? QString::fromStdString(text.get<std::string>()) : QString();
}

} // namespace qo::test::assistant_relay
