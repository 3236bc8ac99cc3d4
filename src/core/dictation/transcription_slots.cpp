/*
 * Turns a slot name and the user's preferences into a ready transcriber, and supplies the labels
 * and connection check for that slot. Lookups go through row() to the fixed table; the comparison
 * slot is the exception, as its model comes from the preferences. create_transcriber() joins both
 * sources, refuses what is not offered and wraps a relay transcriber.
 */
#include "core/dictation/transcription_slots.h"

#include "core/relay/relay_client.h"

namespace qo::dictation {

namespace {

// provider goes to the relay transcriber and service to the connection check; they differ in use
// even where the text is equal.
struct SlotRow {
    const char* slot;
    const char* provider;
    const char* model;
    const char* modelLabel;
    const char* routeLabel;
    const char* service;
};

// The null model and label of the last row are filled from the preferences by slot_model() and
// model_label(). A new slot needs a row here, an entry in ALL_SLOTS() and a condition in
// active_slots().
const SlotRow kRows[] = {
    {"mai", "openrouter", MAI_ROUTER_MODEL, "MAI-Transcribe-2", "OpenRouter", "openrouter"},
    {"scribe", "elevenlabs", "scribe_v2", "Scribe v2", "ElevenLabs · 전체 전사", "elevenlabs"},
    {"gemini", "google_cloud", "gemini-3.5-transcribe-preview", "Gemini 3.5 Transcribe",
     "Google Cloud · Preview · 전체 전사", "google_cloud"},
    {"comparison", "openrouter", nullptr, nullptr, "OpenRouter", "openrouter"},
};

// Exact, case-sensitive match; nullptr for an unknown slot, which callers have to handle.
const SlotRow* row(const QString& slot)
{
    for (const SlotRow& r : kRows) {
        if (slot == QLatin1String(r.slot))
            return &r;
    }
    return nullptr;
}

class SlotTranscriber : public Transcriber {
public:
    // Settings are read here only, so a later preference change needs a new transcriber.
    SlotTranscriber(const SpeechPreferences& settings, const QString& provider, const QString& model)
        : m_inner(transcription_options(settings), provider, model)
    {
    }
    QString transcribe(const QByteArray& wav) override { return m_inner.transcribe(wav); }
    void close() override { m_inner.close(); }

private:
    relay::RelayTranscriber m_inner;
};

} // namespace

const QStringList& ALL_SLOTS()
{
    static const QStringList slots{QStringLiteral("mai"), QStringLiteral("scribe"), QStringLiteral("gemini"),
                                   QStringLiteral("comparison")};
    return slots;
}

const QList<QPair<QString, QString>>& COMPARISON_MODELS()
{
    static const QList<QPair<QString, QString>> models{
        {QString::fromUtf8(DEFAULT_COMPARISON_MODEL), QStringLiteral("Whisper Large V3")}};
    return models;
}

QStringList active_slots(const SpeechPreferences& settings)
{
    QStringList slots{QStringLiteral("mai")};
    // This switch overrides the single ones: when it is off, only "mai" runs even if
    // scribe_enabled is set. With it on, Scribe off and the other two on, the result is mai,
    // gemini, comparison.
    if (!settings.compare_enabled)
        return slots;
    if (settings.scribe_enabled)
        slots << QStringLiteral("scribe");
    if (settings.gemini_enabled)
        slots << QStringLiteral("gemini");
    if (settings.comparison_enabled)
        slots << QStringLiteral("comparison");
    return slots;
}

QString model_label(const QString& slot, const SpeechPreferences& settings)
{
    if (slot == u"comparison") {
        const QString model = settings.comparison_model;
        for (const auto& [id, label] : COMPARISON_MODELS()) {
            if (id == model)
                return label;
        }
        // A stored model that is no longer in the list gets a label asking the user to choose
        // again.
        return QStringLiteral("비교 모델 재선택 필요");
    }
    const SlotRow* r = row(slot);
    return r ? QString::fromUtf8(r->modelLabel) : QString();
}

QString provider_label(const QString& slot, const SpeechPreferences&)
{
    if (slot == u"scribe" || slot == u"gemini")
        return QString::fromUtf8(row(slot)->routeLabel);
    return QStringLiteral("OpenRouter");
}

QString relay_provider(const QString& slot)
{
    const SlotRow* r = row(slot);
    return r ? QString::fromUtf8(r->provider) : QString();
}

QString slot_model(const QString& slot, const SpeechPreferences& settings)
{
    if (slot == u"comparison")
        return settings.comparison_model;
    const SlotRow* r = row(slot);
    return r ? QString::fromUtf8(r->model) : QString();
}

QString connection_error(const QString& slot, const SpeechPreferences&)
{
    const SlotRow* r = row(slot);
    // An unknown slot is checked as if it were an OpenRouter one.
    return relay::RelayClient::connection_error(QString::fromUtf8(r ? r->service : "openrouter"));
}

relay::TranscriptionOptions transcription_options(const SpeechPreferences& settings)
{
    // Filled by position, so the order has to follow the members of TranscriptionOptions.
    return {settings.language, settings.scribe_allow_logging};
}

std::unique_ptr<Transcriber> create_transcriber(const QString& slot, const SpeechPreferences& settings)
{
    const SlotRow* r = row(slot);
    if (!r)
        throw relay::SpeechError(QStringLiteral("지원하지 않는 음성 연결입니다."));
    const QString model = slot_model(slot, settings);
    // The comparison model comes from a stored file and may name anything, so it is checked before
    // a transcriber exists. Scribe and Gemini take their model from the table and skip this.
    if (slot == u"mai" || slot == u"comparison") {
        bool offered = model == QLatin1String(MAI_ROUTER_MODEL);
        for (const auto& entry : COMPARISON_MODELS())
            offered = offered || entry.first == model;
        if (!offered)
            throw relay::SpeechError(QStringLiteral("지원하는 음성 전사 모델을 선택하세요."));
    }
    return std::make_unique<SlotTranscriber>(settings, QString::fromUtf8(r->provider), model);
}

} // namespace qo::dictation
