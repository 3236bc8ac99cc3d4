#pragma once
// The AI worker's answer as the tray reads it: the child's one result line,
// read once where it arrives, plus what the tray adds when the child is done
// (its exit code, whether the answer came late, the transport record when the
// child sent none). Everything after that reads these members.
//
// The record itself (to_json) keeps the line's own members in the order the
// child wrote them, with the tray's additions after them: a work job keeps it
// as the stage's result and the evaluation archive writes it, both byte for
// byte as the line came.

#include "utils/json.h"

#include <QString>
#include <optional>

namespace qo::ai {

class WorkerAnswer {
public:
    WorkerAnswer() = default;

    // A record read back (the result line, or a work job's stored result).
    // A member of the wrong type reads as absent.
    static WorkerAnswer from_json(Json record);
    // A failure the tray reports itself: {status: "error", text: "", error, error_code}.
    static WorkerAnswer failure(const QString& error, const char* code);

    bool ok() const { return m_status == QLatin1String("ok"); }
    const QString& status() const { return m_status; }
    const QString& text() const { return m_text; }
    const QString& error() const { return m_error; }
    const QString& error_code() const { return m_errorCode; } // empty: none
    const QString& request_id() const { return m_requestId; } // empty: none, or not a text
    // The record names a request: its request_id is there and neither null nor empty text.
    bool has_request_id() const { return m_hasRequestId; }
    const std::optional<int>& exit_code() const { return m_exitCode; }
    bool response_delayed() const { return m_responseDelayed; }
    bool truncated() const { return m_truncated; } // the model stopped at its output limit
    // The JSON members below are as they came (null when absent): they are
    // the model's and the relay's own data, read further by their own readers.
    // The model's chosen call.
    const Json& function_call() const { return m_functionCall; }
    // Every call the model made.
    const Json& function_calls() const { return m_functionCalls; }
    const Json& grounding_sources() const { return m_groundingSources; }
    // What the child says of its run ({model, response_seconds, ...}), for the log and the archive.
    const Json& diagnostics() const { return m_diagnostics; }
    const Json& prompt_identity() const { return m_promptIdentity; }
    const Json& transport() const { return m_transport; }

    // The tray's additions; each keeps the record in step.
    void set_exit_code(std::optional<int> code);
    void set_request_id(const QString& id);
    void set_response_delayed(bool delayed);
    void set_transport(Json transport);

    const Json& to_json() const { return m_record; }

private:
    Json m_record = Json::object();
    QString m_status;
    QString m_text;
    QString m_error;
    QString m_errorCode;
    QString m_requestId;
    bool m_hasRequestId = false;
    std::optional<int> m_exitCode;
    bool m_responseDelayed = false;
    bool m_truncated = false;
    Json m_functionCall;
    Json m_functionCalls;
    Json m_groundingSources;
    Json m_diagnostics;
    Json m_promptIdentity;
    Json m_transport;
};

} // namespace qo::ai
