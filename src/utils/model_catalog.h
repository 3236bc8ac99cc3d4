#pragma once
// The AI models the program knows and the list offered to the user. The
// choice itself (api → model in config.yaml) is read and written by
// model_choice.h, above the settings.

#include <QList>
#include <QString>

namespace qo::models {

inline constexpr char DEFAULT_MODEL[] = "gemini-3.7-flash";
inline constexpr char DEEPSEEK_MODEL[] = "deepseek/deepseek-v4.1-flash";
inline constexpr char SEOUL_MODEL[] = "hospital/gemini-2.5-flash-seoul";
inline constexpr char QWEN_MODEL[] = "hospital/qwen3.8-27b";
inline constexpr char BIZ_DEEPSEEK_MODEL[] = "bizrouter/deepseek-v4.1-flash";
inline constexpr char BIZ_QWEN_MODEL[] = "bizrouter/qwen-3.8-27b";

struct ModelProfile {
    QString id;
    QString name;    // display name
    QString route;   // provider and region
    QString detail;  // what the model supports, in Korean
    QString status;  // deployment class
};

struct UserModel {
    QString id;
    QString label;
    bool enabled;
};

// The catalogue, in its fixed order.
const QList<ModelProfile>& model_profiles();
// The two hospital-deployment rows (Seoul Gemini, Qwen).
const QList<ModelProfile>& hospital_models();
// The two BizRouter ids.
const QList<QString>& bizrouter_models();
// What the model menu offers, in menu order.
const QList<UserModel>& user_models();
// Ids that older settings and records may hold; accepted when stored, never offered.
const QList<QString>& legacy_models();

// The catalogue entry of an id, or nullptr.
const ModelProfile* find_profile(const QString& id);
// A catalogue or legacy id.
bool is_supported_model(const QString& id);
// The user_models() entry of an id, or nullptr.
const UserModel* find_user_model(const QString& id);

bool is_hospital_model(const QString& model);
bool is_bizrouter_model(const QString& model);
// "<name> (<route>)" for a catalogue id, the value itself otherwise, the default model for an empty one.
QString model_label(const QString& model);
// The menu label of an id, else the id.
QString display_model(const QString& model);

} // namespace qo::models
