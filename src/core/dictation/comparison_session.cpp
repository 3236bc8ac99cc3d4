/*
 * Sends one recording, or the kept chunks of an earlier run, through several transcription slots
 * at the same time. The main routine creates a transcriber and an inbox per slot, starts the
 * realtime streams and runs one worker thread per slot. While recording, a frame sink feeds the
 * streams and a base64 encoder; the finished recording then goes as one item into each inbox.
 * Results leave as events, and audio a slot could not transcribe is gathered under a mutex and
 * handed out with the final event. At the end, workers need their end marker before anyone waits
 * for them.
 */
#include "core/dictation/comparison_session.h"

#include "core/relay/relay_transcriber.h"

#include <QElapsedTimer>

#include <cstring>
#include <thread>

namespace qo::dictation {

namespace {

// A one-shot "finished" flag another thread can wait on in short steps.
struct Latch {
    std::mutex mutex;
    std::condition_variable wake;
    // Goes from false to true once and stays there, so a wait that begins after open returns at
    // once.
    bool set = false;
    void open()
    {
        std::lock_guard lock(mutex);
        set = true;
        wake.notify_all();
    }
    bool wait(int ms)
    {
        std::unique_lock lock(mutex);
        return wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return set; });
    }
};

// The recording's WAV file as base64, encoded frame by frame as the audio
// comes in, so that stop leaves only the header and the last few bytes. The
// 44-byte header and the first audio byte make 15 whole groups of three:
// from the second audio byte on, the groups never change as the recording grows.
class WavBase64 {
public:
    static constexpr qsizetype kHeader = 44;

    void add(const QByteArray& frame)
    {
        if (frame.isEmpty())
            return;
        m_size += frame.size();
        // The two sizes are equal only for the first frame that has data. Its first byte is
        // skipped because it belongs to the lead, which finish encodes together with the header.
        const QByteArray pending = m_size == frame.size() ? m_carry + frame.mid(1) : m_carry + frame;
        // Only whole groups of three are encoded, so no padding lands in the middle of the text. A
        // first frame of 8 bytes leaves 7 after the skip: 6 become 8 characters and 1 is carried
        // to the next frame.
        const qsizetype whole = pending.size() / 3 * 3;
        m_text += QByteArray::fromRawData(pending.constData(), whole).toBase64();
        m_carry = pending.mid(whole);
    }

    // `wav`: pcm_to_wav of the recording. Encoded whole when it is not the
    // audio added here.
    QByteArray finish(const QByteArray& wav)
    {
        // Only the length is compared. Past this test the file has at least 45 bytes, so the lead
        // can be read without running over the end.
        if (m_size == 0 || wav.size() != kHeader + m_size)
            return wav.toBase64();
        const QByteArray lead = QByteArray::fromRawData(wav.constData(), kHeader + 1).toBase64();
        // 45 bytes encode to exactly 60 characters, the length of the placeholder, so the copy
        // fills it and touches nothing after it.
        std::memcpy(m_text.data(), lead.constData(), size_t(lead.size()));
        // At most two bytes are left, and any padding they need now stands at the very end.
        m_text += m_carry.toBase64();
        // The text is moved out, so this works once per recording.
        return std::move(m_text);
    }

private:
    QByteArray m_text = QByteArray((kHeader + 1) / 3 * 4, 'A'); // the lead's place, filled at the end
    QByteArray m_carry; // audio bytes after the last whole group
    qsizetype m_size = 0; // audio bytes added
};

} // namespace

// The queue from the main routine to one worker, plus the latch on which the worker reports back.
// Both sides hold it through a shared pointer, so it stays valid if the main routine stops waiting
// after an abort while the worker is still busy.
struct ComparisonSession::Inbox {
    struct Item {
        AudioChunk chunk;
        QByteArray wav;                        // the chunk as WAV, shared by every slot
        std::shared_ptr<const void> encoding;  // its base64, made while recording
    };
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::optional<Item>> items; // nullopt: the end marker
    Latch done;

    void put(std::optional<Item> item)
    {
        {
            std::lock_guard lock(mutex);
            items.push_back(std::move(item));
        }
        wake.notify_all();
    }
    // 0: nothing within ms, 1: an item in `out`, 2: the end marker.
    int take(int ms, Item& out)
    {
        std::unique_lock lock(mutex);
        // The condition is tested before sleeping, so an item put in earlier is not missed, and a
        // wake-up without an item goes back to waiting.
        if (!wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !items.empty(); }))
            return 0;
        const bool end = !items.front().has_value();
        if (!end)
            out = std::move(*items.front());
        items.pop_front();
        return end ? 2 : 1;
    }
};

std::shared_ptr<ComparisonSession> ComparisonSession::create(SpeechPreferences settings, std::shared_ptr<SpeechEvents> events,
                                                             ClientFactory clientFactory,
                                                             const std::optional<SlotAudio>& retryAudio,
                                                             RealtimeLimits realtimeLimits)
{
    return std::make_shared<ComparisonSession>(std::move(settings), std::move(events), std::move(clientFactory),
                                               retryAudio, realtimeLimits);
}

ComparisonSession::ComparisonSession(SpeechPreferences settings, std::shared_ptr<SpeechEvents> events, ClientFactory clientFactory,
                                     const std::optional<SlotAudio>& retryAudio, RealtimeLimits realtimeLimits)
    : RecordingSession(std::move(settings), std::move(events)),
      m_clientFactory(clientFactory ? std::move(clientFactory) : ClientFactory(create_transcriber)),
      m_realtimeLimits(realtimeLimits)
{
    if (retryAudio) {
        m_retry = true;
        for (const auto& [slot, chunks] : *retryAudio) {
            // A slot without chunks has nothing to retry and gets no worker. If no slot has any,
            // the list stays empty and the constructor throws below.
            if (!chunks.empty()) {
                m_retryJobs[slot] = chunks;
                m_slots << slot;
            }
        }
        // Keep the fixed slot order whatever the map's order.
        std::sort(m_slots.begin(), m_slots.end(), [](const QString& a, const QString& b) {
            return ALL_SLOTS().indexOf(a) < ALL_SLOTS().indexOf(b);
        });
    } else {
        m_slots = active_slots(this->settings());
    }
    if (m_slots.isEmpty())
        throw InvalidValueError("Invalid transcription slots");
    for (const QString& slot : m_slots) {
        if (!ALL_SLOTS().contains(slot))
            throw InvalidValueError("Invalid transcription slots");
    }
}

void ComparisonSession::abort()
{
    // The base class goes first, so the session counts as aborted before the lock is taken.
    // startStreams publishes its streams under the same lock and checks for an abort after each
    // start, so a stream is caught either here or there.
    RecordingSession::abort();
    std::lock_guard lock(m_streamsMutex);
    for (auto& [slot, stream] : m_streams)
        stream->abort();
}

void ComparisonSession::modelEvent(const QString& slot, const QString& kind, Json value, Json extra)
{
    Json record{{"slot", slot.toStdString()}, {"kind", kind.toStdString()}, {"value", std::move(value)}};
    // Written last, so an extra key named slot, kind or value would replace the one above.
    for (auto& [key, item] : extra.items())
        record[key] = item;
    _emit(QStringLiteral("model"), std::move(record));
}

bool ComparisonSession::anyStreamLive() const
{
    std::lock_guard lock(m_streamsMutex);
    for (const auto& [slot, stream] : m_streams) {
        if (stream->ready() && !stream->closed())
            return true;
    }
    return false;
}

void ComparisonSession::startStreams()
{
    // A retry already has its audio as finished chunks, so there is nothing to stream live.
    if (m_retry || !settings().realtime_enabled || !settings().compare_enabled)
        return;
    if (!m_slots.contains(QStringLiteral("scribe")) && !m_slots.contains(QStringLiteral("gemini")))
        return;
    // Without a microphone no stream could ever get audio.
    if (!probeMicrophone())
        return;
    std::map<QString, std::shared_ptr<RealtimeSession>> streams;
    for (const char* name : {"scribe", "gemini"}) {
        const QString slot = QString::fromLatin1(name);
        if (!m_slots.contains(slot))
            continue;
        // The callback holds the event queue weakly. A stream that outlives the queue drops its
        // events instead of keeping the queue alive.
        std::weak_ptr<SpeechEvents> events = m_events;
        auto stream = std::make_shared<RealtimeSession>(
            slot, transcription_options(settings()),
            [events, slot](const QString& kind, const Json& value) {
                if (auto queue = events.lock())
                    queue->put(QStringLiteral("realtime"),
                               Json{{"slot", slot.toStdString()}, {"kind", kind.toStdString()}, {"value", value}});
            },
            m_realtimeLimits);
        streams[slot] = stream;
    }
    if (streams.empty())
        return;
    {
        std::lock_guard lock(m_streamsMutex);
        m_streams = streams;
    }
    for (auto& [slot, stream] : streams) {
        stream->start();
        // An abort may have come between publishing the streams and this start, when there was
        // nothing running to end.
        if (aborted())
            stream->abort();
    }
    QElapsedTimer waited;
    waited.start();
    // Recording begins only after this wait, so the streams get the chance to be ready for the
    // first frame. It ends when each stream is ready or closed, on a stop request, or after 22
    // seconds; a stream still undecided then is kept.
    while (!stopRequested() && waited.elapsed() < 22000) {
        bool settled = true;
        for (const auto& [slot, stream] : m_streams)
            settled = settled && (stream->ready() || stream->closed());
        if (settled)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void ComparisonSession::markFailed(const QString& slot, const QString& message)
{
    bool everyFailed = false;
    {
        std::lock_guard lock(m_failedMutex);
        m_failed.insert(slot);
        // Counted under the lock, so when the last slots fail together at least one of them sees
        // the full number. The set counts a slot once however often it fails.
        everyFailed = int(m_failed.size()) == m_slots.size();
    }
    modelEvent(slot, QStringLiteral("error"), message.toStdString());
    // Nobody could use the rest of the recording; a live stream still can.
    if (everyFailed && !anyStreamLive())
        stop();
}

void ComparisonSession::worker(const QString& slot, std::shared_ptr<Transcriber> transcriber, QString errorText,
                               std::shared_ptr<Inbox> inbox)
{
    // Chunks this slot could not transcribe, in their order of arrival, for a later retry.
    std::vector<AudioChunk> kept;
    bool failed = false;
    if (!transcriber) {
        // The worker runs even without a transcriber: it empties its inbox and keeps the chunks,
        // so the audio can be retried.
        failed = true;
        markFailed(slot, errorText);
    }
    while (!aborted()) {
        Inbox::Item item;
        // The short limit lets the loop notice an abort while the inbox is empty.
        const int got = inbox->take(200, item);
        if (got == 0)
            continue;
        if (got == 2)
            break;
        AudioChunk& chunk = item.chunk;
        // After the first failure the slot makes no further attempt; later chunks are only kept.
        if (failed) {
            kept.push_back(chunk);
            continue;
        }
        modelEvent(slot, QStringLiteral("working"), chunk.sequence);
        QElapsedTimer timer;
        timer.start();
        try {
            // Retry chunks come without a WAV and are converted here. A fresh recording brings the
            // one shared by the slots.
            const QString text = transcriber->transcribe(item.wav.isEmpty() ? pcm_to_wav(chunk.pcm) : item.wav);
            // Gives up this slot's share as soon as it is used, so the memory can be freed once
            // the last slot is through.
            item.wav = QByteArray();
            item.encoding.reset();
            if (!aborted())
                modelEvent(slot, QStringLiteral("text"), text.toStdString(),
                           Json{{"sequence", chunk.sequence}, {"seconds", timer.nsecsElapsed() / 1e9}});
        } catch (const SpeechError& e) {
            kept.push_back(chunk);
            failed = true;
            markFailed(slot, e.message());
        } catch (...) {
            kept.push_back(chunk);
            failed = true;
            markFailed(slot, QString::fromUtf8(SLOT_FAILED_TEXT));
        }
    }
    if (transcriber) {
        try {
            transcriber->close();
        } catch (...) {
        }
    }
    const int count = int(kept.size());
    // Slots that transcribed everything get no entry, so the audio handed out at the end names
    // only slots with something to retry.
    if (count > 0) {
        std::lock_guard lock(m_failedMutex);
        m_failedAudio[slot] = std::move(kept);
    }
    // Sent before the latch opens. Unless the session is aborted, the main routine waits for that
    // latch, so the session's own final event comes after this one.
    modelEvent(slot, QStringLiteral("done"), count);
    inbox->done.open();
}

void ComparisonSession::main()
{
    std::map<QString, std::shared_ptr<Inbox>> inboxes;
    auto captureDone = std::make_shared<Latch>();
    bool captureStarted = false;
    try {
        std::map<QString, std::unique_ptr<Transcriber>> transcribers;
        std::map<QString, QString> errors;
        for (const QString& slot : m_slots) {
            // A slot that cannot be set up only records its error here; the other slots go on.
            try {
                transcribers[slot] = m_clientFactory(slot, settings());
            } catch (const SpeechError& e) {
                errors[slot] = e.message();
            } catch (...) {
                errors[slot] = QString::fromUtf8(SLOT_SETUP_TEXT);
            }
            inboxes[slot] = std::make_shared<Inbox>();
        }

        startStreams();

        bool anyTranscriber = false;
        for (const auto& [slot, transcriber] : transcribers)
            anyTranscriber = anyTranscriber || transcriber != nullptr;
        // With neither a transcriber nor a live stream nobody could use the audio, so the
        // microphone is not opened. Retry chunks are handed back unchanged, and each slot still
        // gets its error and its done event.
        if (!anyTranscriber && !anyStreamLive()) {
            {
                std::lock_guard lock(m_failedMutex);
                m_failedAudio = m_retryJobs;
            }
            for (const QString& slot : m_slots) {
                modelEvent(slot, QStringLiteral("error"), errors[slot].toStdString());
                const auto it = m_retryJobs.find(slot);
                modelEvent(slot, QStringLiteral("done"), it == m_retryJobs.end() ? 0 : int(it->second.size()));
            }
            // No worker was started, so nobody would open these latches, and the wait further down
            // would go on until an abort.
            inboxes.clear();
        } else {
            // The worker threads hold the session through this pointer, so it cannot go away while
            // one of them runs.
            std::shared_ptr<ComparisonSession> self = std::static_pointer_cast<ComparisonSession>(shared_from_this());
            for (const QString& slot : m_slots) {
                auto inbox = inboxes[slot];
                std::shared_ptr<Transcriber> transcriber = std::move(transcribers[slot]);
                const QString error = errors[slot];
                spawn(u"speech-" + slot, [self, slot, transcriber, error, inbox] {
                    self->worker(slot, transcriber, error, inbox);
                });
            }

            if (m_retry) {
                for (const auto& [slot, chunks] : m_retryJobs) {
                    for (const AudioChunk& chunk : chunks)
                        inboxes[slot]->put(Inbox::Item{chunk, {}, {}});
                }
            } else {
                // Every frame the recording gets passes here first.
                auto encoding = std::make_shared<WavBase64>();
                // Set before the microphone thread starts. The streams are read without the lock
                // here, because the map is not changed again after startStreams.
                m_frameSink = [this, encoding](const QByteArray& frame) {
                    for (auto& [slot, stream] : m_streams)
                        stream->feed(frame);
                    encoding->add(frame);
                };
                captureStarted = true;
                // The latch is held by value and stays valid if the main routine stops waiting
                // before the microphone thread ends.
                spawn(QStringLiteral("speech-microphone"), [this, captureDone] {
                    _capture();
                    // The microphone has stopped, ended or aborted: the sink and
                    // the text it encoded go now, on the one thread that calls
                    // it, not when the window lets the session go.
                    m_frameSink = nullptr;
                    captureDone->open();
                });
                QByteArray recorded;
                while (!aborted()) {
                    QByteArray item;
                    const int got = takeAudio(200, item);
                    if (got == 0)
                        continue;
                    if (got == 2)
                        break;
                    recorded += item;
                }
                // An empty recording puts nothing in the inboxes; the workers then see only the
                // end marker and report zero kept chunks.
                if (!recorded.isEmpty() && !aborted()) {
                    // One WAV for every slot: each would otherwise hold a copy.
                    const QByteArray wav = pcm_to_wav(recorded);
                    // The recording came whole, after its last frame passed the sink.
                    const auto encoded = relay::share_encoding(wav, encoding->finish(wav));
                    for (const QString& slot : m_slots)
                        inboxes[slot]->put(Inbox::Item{AudioChunk{0, recorded}, wav, encoded});
                }
            }
        }
    } catch (...) {
        // The shutdown below runs after a failure as well, so workers already started still get
        // their end marker.
        stop();
        _emit(QStringLiteral("capture_error"), std::string(SESSION_FAILED_TEXT));
    }

    // Done before waiting for the workers, while the join comes after them, so the streams can
    // wind up during the transcription.
    for (auto& [slot, stream] : m_streams)
        stream->finish();
    // Queued behind the audio, so a worker handles its chunks before it sees the end.
    for (auto& [slot, inbox] : inboxes)
        inbox->put(std::nullopt);
    for (auto& [slot, inbox] : inboxes) {
        // There is no overall limit: a slow transcription is waited for until it ends or the
        // session is aborted. The short steps only serve to notice the abort.
        while (!aborted() && !inbox->done.wait(200)) {
        }
    }
    if (captureStarted && !captureAbandoned())
        captureDone->wait(2000);
    stop();
    for (auto& [slot, stream] : m_streams)
        stream->join(15000);
    m_retryJobs.clear();
    std::shared_ptr<SlotAudio> failed;
    {
        // Copied under the lock, because after an abort a worker may still be storing its kept
        // chunks.
        std::lock_guard lock(m_failedMutex);
        failed = std::make_shared<SlotAudio>(m_failedAudio);
    }
    _emit(SpeechEvent{QStringLiteral("done"), Json(), failed});
}

} // namespace qo::dictation
