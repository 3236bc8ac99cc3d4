#include "ui/capture/overlay_cli.h"

#include "ui/capture/overlay_backdrop.h"

#include "base/durable_file.h"
#include "base/errors.h"
#include "core/child_io/memory_transport.h"
#include "platform/screen_grab.h"
#include "ui/toolkit/logging_application.h"
#include "ui/toolkit/qt_translations.h"
#include "utils/storage_policy.h"

#include <QApplication>
#include <QFontMetrics>
#include <cstdio>
#include <unistd.h>
#include <iostream>
#include <string>

namespace qo::capture {

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

struct Options {
    bool prewarm = false;
    bool memory = false;
    QString name;
    QString key;
    QString output;
    QString status;
};

void printError(const QString& message)
{
    std::fprintf(stderr, "%s\n", message.toUtf8().constData());
    std::fflush(stderr);
}

// The options behind the role flag; returns a problem text, empty when fine.
QString parseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        QString argument = QString::fromLocal8Bit(argv[i]);
        std::optional<QString> inlineValue;
        const qsizetype equals = argument.indexOf(QLatin1Char('='));
        if (argument.startsWith(QLatin1String("--")) && equals > 0) {
            inlineValue = argument.mid(equals + 1);
            argument.truncate(equals);
        }
        if (argument == QLatin1String("--prewarm") || argument == QLatin1String("--memory")) {
            if (inlineValue)
                return QStringLiteral("%1 takes no value").arg(argument);
            (argument == QLatin1String("--prewarm") ? options.prewarm : options.memory) = true;
            continue;
        }
        QString* target = argument == QLatin1String("--name")     ? &options.name
                          : argument == QLatin1String("--key")    ? &options.key
                          : argument == QLatin1String("--output") ? &options.output
                          : argument == QLatin1String("--status") ? &options.status
                                                                  : nullptr;
        if (!target)
            return QStringLiteral("unrecognized argument: %1").arg(argument);
        if (inlineValue) {
            *target = *inlineValue;
        } else {
            if (i + 1 >= argc)
                return QStringLiteral("%1 expects a value").arg(argument);
            *target = QString::fromLocal8Bit(argv[++i]);
        }
    }
    return {};
}

const char* statusOf(const OverlayOutcome& outcome)
{
    if (!outcome.image.isNull())
        return OVERLAY_STATUS_OK;
    if (outcome.error)
        return OVERLAY_STATUS_ERROR;
    return OVERLAY_STATUS_CANCEL;
}

Json errorField(const OverlayOutcome& outcome)
{
    if (!outcome.image.isNull() || !outcome.error)
        return nullptr;
    return OVERLAY_CAPTURE_FAILED;
}

// The result fields; an image that cannot be encoded turns into a failure.
Json resultFields(OverlayOutcome outcome, bool withImage)
{
    Json image = nullptr;
    if (withImage && !outcome.image.isNull()) {
        try {
            const QByteArray text = child_io::encode_image_base64(outcome.image);
            image = std::string(text.constData(), static_cast<size_t>(text.size()));
        } catch (const std::exception& e) {
            printError(QStringLiteral("Capture overlay: %1").arg(QString::fromUtf8(e.what())));
            outcome.image = QImage();
            outcome.rect.reset();
            outcome.error = QString::fromUtf8(e.what());
        }
    }
    Json fields = Json::object();
    fields["status"] = statusOf(outcome);
    fields["image"] = std::move(image);
    fields["error"] = errorField(outcome);
    fields["rect"] = outcome.image.isNull() ? Json(nullptr) : rect_to_json(outcome.rect);
    return fields;
}

bool failed(const Json& fields)
{
    return fields["status"] == OVERLAY_STATUS_ERROR;
}

bool saveFile(const QString& path, const QByteArray& bytes)
{
    try {
        // A capture is patient content: owner-only, like every stored capture.
        durable::write_file(path, bytes, durable::patient({}));
    } catch (const std::exception& e) {
        printError(QStringLiteral("Capture overlay: %1 could not be written: %2").arg(path, QString::fromUtf8(e.what())));
        return false;
    }
    return true;
}

// File mode: the PNG (when an image was taken) and the status JSON. Returns
// the status fields actually reported.
Json writeFiles(OverlayOutcome outcome, const QString& output, const QString& status)
{
    if (!outcome.image.isNull()) {
        QByteArray png;
        try {
            png = QByteArray::fromBase64(child_io::encode_image(outcome.image).toLatin1());
        } catch (const std::exception&) {
        }
        if (png.isEmpty() || !saveFile(output, png)) {
            outcome.image = QImage();
            outcome.rect.reset();
            outcome.error = QStringLiteral("image not written");
        }
    }
    Json fields = resultFields(outcome, false);
    fields.erase("image");
    if (!status.isEmpty() && !saveFile(status, json::dumpsBytes(fields)))
        fields["status"] = OVERLAY_STATUS_ERROR;
    return fields;
}

bool fileModeAllowed()
{
    try {
        storage::require_storage();
        return true;
    } catch (const Error& e) {
        printError(e.message());
        return false;
    }
}

Json event(const char* name)
{
    Json line = Json::object();
    line["protocol"] = PREWARM_PROTOCOL_VERSION;
    line["event"] = name;
    return line;
}

void writeEvent(const Json& line)
{
    // The line feed added in place: a result line holds the image.
    QByteArray bytes = json::dumpsBytes(line, json::DumpOptions{false});
    bytes.append('\n');
    child_io::write_line(bytes);
}

int protocolError(const QString& detail)
{
    Json line = event("error");
    line["detail"] = detail.toStdString();
    writeEvent(line);
    return EXIT_USAGE;
}

bool nonEmptyText(const Json& request, const char* key)
{
    const auto value = request.find(key);
    return value != request.end() && value->is_string() && !value->get<std::string>().empty();
}

QString optionalText(const Json& request, const char* key)
{
    const auto value = request.find(key);
    return value != request.end() && value->is_string() ? QString::fromStdString(value->get<std::string>()) : QString();
}

// What a prewarmed child loads before it says it is ready: the image writer
// and the label's font, so that showing the overlay costs only the grab.
void warmUp()
{
    try {
        // Large enough for every band's thread: their stacks and memory
        // arenas are then in place for the capture (about 1 MB kept).
        QImage picture(1024, 512, QImage::Format_RGB32);
        picture.fill(Qt::black);
        child_io::encode_image(picture);
    } catch (...) {
    }
    QFont font(QStringLiteral("맑은 고딕"));
    font.setPointSize(14);
    font.setBold(true);
    QFontMetrics(font).horizontalAdvance(QStringLiteral("캡처"));
    virtual_desktop_rect();
}

// The answer is out and the tray waits for this process to end before it
// reads it: end at once instead of taking the window system down piece by
// piece (the server frees the windows, grabs and the shared memory itself).
[[noreturn]] void endNow(int code)
{
    std::fflush(nullptr);
    ::_exit(code);
}

} // namespace

int run_prewarm_worker(const ShowOverlay& showOverlay)
{
    writeEvent(event("ready"));

    std::string line;
    if (!std::getline(std::cin, line))
        return EXIT_OK; // the tray closed the pipe: nothing to show

    const std::optional<Json> parsed = [&]() -> std::optional<Json> {
        try {
            return json::parse(line);
        } catch (const std::exception& e) {
            protocolError(QStringLiteral("Invalid JSON: %1").arg(QString::fromUtf8(e.what())));
            return std::nullopt;
        }
    }();
    if (!parsed)
        return EXIT_USAGE;
    const Json& request = *parsed;
    if (!request.is_object())
        return protocolError(QStringLiteral("Request must be a JSON object"));
    const auto protocol = request.find("protocol");
    if (protocol == request.end() || !protocol->is_number() || protocol->get<double>() != PREWARM_PROTOCOL_VERSION)
        return protocolError(QStringLiteral("Unsupported protocol version"));
    const auto action = request.find("action");
    if (action == request.end() || *action != "show")
        return protocolError(QStringLiteral("Unsupported action"));
    const auto memoryField = request.find("memory");
    const bool memory = memoryField != request.end() && *memoryField == true;
    if (!memory) {
        for (const char* field : {"output", "status"}) {
            if (!nonEmptyText(request, field))
                return protocolError(QStringLiteral("Missing %1").arg(QLatin1String(field)));
        }
        if (!fileModeAllowed())
            return protocolError(storage::storage_required_message());
    }

    writeEvent(event("accepted"));
    const OverlayOutcome outcome = showOverlay(optionalText(request, "name"), optionalText(request, "key"));
    Json fields = memory ? resultFields(outcome, true)
                         : writeFiles(outcome, optionalText(request, "output"), optionalText(request, "status"));
    Json result = event("result");
    for (const char* key : {"status", "image", "error", "rect"}) // moved: the image text is not copied
        result[key] = fields.contains(key) ? std::move(fields[key]) : Json(nullptr);
    writeEvent(result);
    return failed(result) ? EXIT_FAILED : EXIT_OK;
}

int run_overlay_from_cli(int argc, char** argv)
{
    Options options;
    const QString problem = parseOptions(argc, argv, options);
    if (!problem.isEmpty()) {
        printError(problem);
        return EXIT_USAGE;
    }
    if (!options.prewarm && !options.memory && options.output.isEmpty()) {
        printError(QStringLiteral("--output is required unless --prewarm is used"));
        return EXIT_USAGE;
    }
    const bool fileMode = !options.prewarm && !options.memory;
    // Refused before anything is shown: the user must not select for nothing.
    if (fileMode && !fileModeAllowed())
        return EXIT_FAILED;

    try {
        // A cold start reads the screen while Qt starts.
        EarlyBackdrop early;
        if (!options.prewarm && reads_real_desktop())
            early.start();
        // Our options are read; Qt must not take them for its own (it
        // would read --name as the X11 resource name).
        int qtArgc = 1;
        char* qtArgv[] = {argv[0], nullptr};
        qo::ui::LoggingApplication app(qtArgc, qtArgv, QStringLiteral("Capture overlay callback failed"));
        QApplication::setQuitOnLastWindowClosed(false);
        ui::install_qt_korean_translations();
        std::unique_ptr<ScreenSource> source = make_screen_source(early.takeGrabber());
        const ShowOverlay show = [&source, &early](const QString& name, const QString& key) {
            return show_overlay_ui(name, key, *source, early.screen());
        };
        if (options.prewarm) {
            warmUp();
            std::unique_ptr<CaptureOverlay> prepared = prepare_overlay(*source);
            endNow(run_prewarm_worker([&source, &prepared](const QString& name, const QString& key) {
                return show_overlay_ui(name, key, *source, std::move(prepared));
            }));
        }
        const OverlayOutcome outcome = show(options.name, options.key);
        if (fileMode)
            return failed(writeFiles(outcome, options.output, options.status)) ? EXIT_FAILED : EXIT_OK;
        const Json fields = resultFields(outcome, true);
        if (!child_io::write_result(fields))
            return EXIT_FAILED;
        endNow(failed(fields) ? EXIT_FAILED : EXIT_OK);
    } catch (const std::exception& e) {
        printError(QStringLiteral("Capture overlay: %1").arg(QString::fromUtf8(e.what())));
    }
    if (options.memory && !options.prewarm) {
        OverlayOutcome failure;
        failure.error = QStringLiteral("overlay failed");
        child_io::write_result(resultFields(failure, false));
    }
    return EXIT_FAILED;
}

} // namespace qo::capture
