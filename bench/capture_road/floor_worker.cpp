// The least a worker child can cost to start: a bare QCoreApplication that
// reads one JSON document from standard input and prints one line.
#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QFile input;
    input.open(stdin, QIODevice::ReadOnly);
    const QJsonDocument document = QJsonDocument::fromJson(input.readAll());
    std::printf("{\"status\": \"%s\"}\n", document.isNull() ? "error" : "ok");
    return 0;
}
