#pragma once
// One operation of the prompt assistant window (an improvement run, the
// current prompt's output, a re-test or a grade-only) on its own named
// worker thread. The worker owns everything it touches: a deep copy of the
// payload, its cancellation flag and the result queue, all shared with the
// window only through this file's types, so a worker that outlives the
// window finishes on its own and its late messages are never read.

#include "core/assistant/assistant_calls.h"
#include "core/assistant/prompt_records.h"
#include "core/assistant_runner/prompt_improvement.h"
#include "utils/json.h"
#include "utils/settings_model.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <any>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace qo::ui::assistant {

// Where a stopped operation resumes: the loop's checkpoint, or the stage
// and the output produced so far of the window's own operations.
struct StageState {
    QString stage;
    std::optional<qo::assistant::PromptCheckpoint> checkpoint;
    std::optional<QString> actual_output;
    Json module_validation = Json::object();
};

struct Payload {
    settings::Settings config;
    QString mode_id;
    Json context = Json::object();
    Json inventory;
    QList<QByteArray> image_contents;
    QString source;
    QString expected;
    QString reference;
    QString request;
    QString system;
    QString user;
    std::optional<qo::assistant::PromptTrial> starting_trial;
    QString user_feedback;
    std::optional<qo::assistant::PromptTrial> trial;
};

// A failure as the window needs it, taken from the exception in the worker.
struct FailureInfo {
    QString message;
    QString error_code;
    bool assistant_error = false;
    std::optional<QString> output; // a grading failure's sample output
};

struct CheckpointMessage {
    StageState state;
    double at = 0; // monotonic seconds
};

// A worker report: the job's generation, the kind and its value (the types
// are listed where the window reads them).
struct Message {
    quint64 generation = 0;
    QString kind;
    std::any value;
};

class ResultQueue {
public:
    void push(Message message);
    std::deque<Message> take_all();

private:
    std::mutex m_lock;
    std::deque<Message> m_messages;
};

struct Job {
    QString operation; // "improvement", "current", "evaluation" or "judge"
    Payload payload;
    std::optional<StageState> resume;
    bool retry = false;
    quint64 generation = 0;
    std::shared_ptr<std::atomic<bool>> cancel;
    std::shared_ptr<ResultQueue> queue;
};

// Seconds of the monotonic clock the stage watchdog runs on.
double monotonic_seconds();

// Runs the job on this thread, reporting through its queue.
void run_operation(const Job& job);
// Starts run_operation on a new thread named "PromptAssistantOperation".
void start_operation(Job job);

} // namespace qo::ui::assistant
