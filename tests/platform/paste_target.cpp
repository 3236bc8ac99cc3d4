// A small window for desktop tests: a text editor that reports, on standard
// output, when it is shown ("READY <window id> <pid>") and every change of its
// text ("TEXT <base64 of the UTF-8 text>"). Lines on standard input:
// "TITLE <text>" retitles the window, "FOCUS" asks for the input focus,
// "QUIT" ends it.
#include <QApplication>
#include <QPlainTextEdit>
#include <QSocketNotifier>
#include <QTimer>
#include <QWindow>

#include <cstdio>
#include <unistd.h>

namespace {

void say(const QByteArray& line)
{
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QPlainTextEdit edit;
    edit.setWindowTitle(argc > 1 ? QString::fromUtf8(argv[1]) : QStringLiteral("Paste target"));
    edit.resize(480, 240);
    QObject::connect(&edit, &QPlainTextEdit::textChanged,
                     [&] { say("TEXT " + edit.toPlainText().toUtf8().toBase64()); });
    edit.show();

    QTimer ready;
    ready.setInterval(20);
    QObject::connect(&ready, &QTimer::timeout, [&] {
        if (!edit.windowHandle() || !edit.windowHandle()->isExposed())
            return;
        ready.stop();
        edit.activateWindow();
        edit.setFocus();
        say("READY " + QByteArray::number(quint64(edit.winId())) + ' ' + QByteArray::number(qint64(::getpid())));
    });
    ready.start();

    QByteArray pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buf[4096];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
            app.quit();
            return;
        }
        pending.append(buf, int(n));
        int at = 0;
        while ((at = pending.indexOf('\n')) >= 0) {
            const QByteArray line = pending.left(at);
            pending.remove(0, at + 1);
            if (line.startsWith("TITLE "))
                edit.setWindowTitle(QString::fromUtf8(line.mid(6)));
            else if (line == "FOCUS")
                edit.activateWindow();
            else if (line == "QUIT")
                app.quit();
        }
    });
    return app.exec();
}
