/*
 * Reads a result record into typed members and keeps the record beside them. Both result lines and
 * locally built failures pass through from_json, so they follow the same rules for missing or
 * mistyped fields. Each setter changes the member and the record together, so to_json agrees with
 * the getters.
 */
#include "core/child_io/worker_answer.h"

namespace qo::ai {

namespace {

QString textOf(const Json& record, const char* key)
{
    const auto it = record.find(key);
    return it != record.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

Json memberOf(const Json& record, const char* key)
{
    const auto it = record.find(key);
    return it != record.end() ? *it : Json();
}

} // namespace

WorkerAnswer WorkerAnswer::from_json(Json record)
{
    WorkerAnswer answer;
    // Anything but an object is read as an empty one, which leaves the status empty and ok()
    // false.
    if (!record.is_object())
        record = Json::object();
    answer.m_status = textOf(record, "status");
    answer.m_text = textOf(record, "text");
    answer.m_error = textOf(record, "error");
    answer.m_errorCode = textOf(record, "error_code");
    answer.m_requestId = textOf(record, "request_id");
    const Json id = memberOf(record, "request_id");
    // Looks at the raw member rather than m_requestId: an id of 7 counts as present although its
    // text stays empty.
    answer.m_hasRequestId = !id.is_null() && !(id.is_string() && id.get_ref<const std::string&>().empty());
    const Json exitCode = memberOf(record, "exit_code");
    if (exitCode.is_number_integer())
        answer.m_exitCode = exitCode.get<int>();
    answer.m_responseDelayed = json::truthy(memberOf(record, "response_delayed"));
    const Json truncated = memberOf(record, "truncated");
    // Only a JSON true counts, while response_delayed above goes by json::truthy.
    answer.m_truncated = truncated.is_boolean() && truncated.get<bool>();
    answer.m_functionCall = memberOf(record, "function_call");
    answer.m_functionCalls = memberOf(record, "function_calls");
    answer.m_groundingSources = memberOf(record, "grounding_sources");
    answer.m_diagnostics = memberOf(record, "diagnostics");
    answer.m_promptIdentity = memberOf(record, "prompt_identity");
    answer.m_transport = memberOf(record, "transport");
    // Moved last, since the reads above still need the record.
    answer.m_record = std::move(record);
    return answer;
}

WorkerAnswer WorkerAnswer::failure(const QString& error, const char* code)
{
    Json record = Json::object();
    record["status"] = "error";
    record["text"] = "";
    record["error"] = error.toStdString();
    record["error_code"] = code;
    return from_json(std::move(record));
}

void WorkerAnswer::set_exit_code(std::optional<int> code)
{
    m_exitCode = code;
    // Without a code the record gets an explicit null, which from_json reads back as unset.
    m_record["exit_code"] = code ? Json(*code) : Json();
}

void WorkerAnswer::set_request_id(const QString& id)
{
    m_requestId = id;
    m_hasRequestId = !id.isEmpty();
    m_record["request_id"] = id.toStdString();
}

void WorkerAnswer::set_response_delayed(bool delayed)
{
    m_responseDelayed = delayed;
    m_record["response_delayed"] = delayed;
}

void WorkerAnswer::set_transport(Json transport)
{
    // Copied first, because the next line moves the value away.
    m_transport = transport;
    m_record["transport"] = std::move(transport);
}

} // namespace qo::ai
