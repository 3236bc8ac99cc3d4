#pragma once
// The transcription slots: which provider and model each card of the
// dictation window stands for, which slots take part, and the transcriber
// (through the maker's relay) of each.

#include "core/dictation/speech_preferences.h"
#include "core/relay/relay_transcriber.h"

#include <QString>
#include <QStringList>
#include <memory>

namespace qo::dictation {

inline constexpr const char* MAI_ROUTER_MODEL = "microsoft/mai-transcribe-2";
inline constexpr const char* DEFAULT_COMPARISON_MODEL = "openai/whisper-large-v3";

// The fixed order of the slots, their cards and of active_slots().
const QStringList& ALL_SLOTS();
// The models offered for the comparison slot, model id to label.
const QList<QPair<QString, QString>>& COMPARISON_MODELS();

// What a slot's transcription needs: transcribe one WAV file, release the connection.
class Transcriber {
public:
    virtual ~Transcriber() = default;
    virtual QString transcribe(const QByteArray& wav) = 0; // throws SpeechError
    virtual void close() = 0;
};

QStringList active_slots(const SpeechPreferences& settings);
QString model_label(const QString& slot, const SpeechPreferences& settings);
QString provider_label(const QString& slot, const SpeechPreferences& settings);
// The relay provider and model a slot sends (the comparison model from the settings).
QString relay_provider(const QString& slot);
QString slot_model(const QString& slot, const SpeechPreferences& settings);
// "" when nothing is known to stand in the way, else the Korean hint.
QString connection_error(const QString& slot, const SpeechPreferences& settings);
// What every transcription sends of the preferences.
relay::TranscriptionOptions transcription_options(const SpeechPreferences& settings);
// The slot's relay transcriber; sends nothing yet. Throws SpeechError for a
// comparison model that is not offered.
std::unique_ptr<Transcriber> create_transcriber(const QString& slot, const SpeechPreferences& settings);

} // namespace qo::dictation
