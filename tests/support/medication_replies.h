#pragma once
// The relay's answer to the medication research's search pass, as the
// loopback server is scripted with it: a grounded report with url citations.

#include "utils/json.h"

#include <QString>
#include <QStringList>

namespace qo::test {

inline Json searchReply(const QString& text, const QStringList& urls = {QStringLiteral("https://nedrug.mfds.go.kr/a")},
                        const char* title = "의약품안전나라")
{
    Json annotations = Json::array();
    for (const QString& url : urls)
        annotations.push_back(Json{{"type", "url_citation"}, {"url", url.toStdString()}, {"title", title}});
    return Json{{"path", "/v1/ai/generate"},
                {"json",
                 {{"data",
                   {{"steps", Json::array({Json{{"type", "google_search_call"}},
                                           Json{{"type", "model_output"},
                                                {"content", Json::array({Json{{"type", "text"},
                                                                              {"text", text.toStdString()},
                                                                              {"annotations", annotations}}})}}})}}}}}};
}

} // namespace qo::test
