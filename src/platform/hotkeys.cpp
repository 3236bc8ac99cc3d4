/*
 * Turns hotkey chords into their canonical text and back. Parsing is strict: one unknown, empty or
 * repeated token voids the whole chord, so a result has exactly one key and can be compared by
 * value.
 */
#include "platform/hotkeys.h"

#include <QStringList>

namespace qo::platform {

namespace {

bool isFunctionKeyName(const QString& name)
{
    if (name.size() < 2 || name.size() > 3 || name[0] != QLatin1Char('f'))
        return false;
    const QString digits = name.mid(1);
    bool ok = false;
    const int number = digits.toInt(&ok);
    // Comparing the digits with the number written back rejects other spellings of it: "f01" reads
    // as 1, but "1" is not "01".
    return ok && number >= 1 && number <= 24 && digits == QString::number(number);
}

} // namespace

QString HotkeyChord::listenerForm() const
{
    QStringList parts;
    if (modifiers & Ctrl)
        parts << QStringLiteral("<ctrl>");
    if (modifiers & Alt)
        parts << QStringLiteral("<alt>");
    if (modifiers & Shift)
        parts << QStringLiteral("<shift>");
    if (modifiers & Cmd)
        parts << QStringLiteral("<cmd>");
    // Single characters stand bare and named keys go in brackets, the same split the parser uses
    // to tell them apart.
    if (key.size() == 1)
        parts << key;
    else
        parts << QLatin1Char('<') + key + QLatin1Char('>');
    return parts.join(QLatin1Char('+'));
}

std::optional<HotkeyChord> parse_listener_chord(const QString& listenerForm)
{
    HotkeyChord chord;
    bool haveKey = false;
    // Since "+" is the separator, it cannot be the key itself: "<ctrl>++" splits into "<ctrl>" and
    // two empty tokens, and an empty token is rejected below.
    const QStringList tokens = listenerForm.split(QLatin1Char('+'));
    for (const QString& raw : tokens) {
        const QString token = raw.trimmed().toLower();
        unsigned modifier = 0;
        QString key;
        if (token == QLatin1String("<ctrl>"))
            modifier = HotkeyChord::Ctrl;
        else if (token == QLatin1String("<alt>"))
            modifier = HotkeyChord::Alt;
        else if (token == QLatin1String("<shift>"))
            modifier = HotkeyChord::Shift;
        else if (token == QLatin1String("<cmd>"))
            modifier = HotkeyChord::Cmd;
        else if (token.size() == 1)
            key = token;
        else if (token.size() >= 3 && token.startsWith(QLatin1Char('<')) && token.endsWith(QLatin1Char('>'))) {
            const QString name = token.mid(1, token.size() - 2);
            if (name == QLatin1String("enter") || name == QLatin1String("esc") || name == QLatin1String("space")
                || isFunctionKeyName(name))
                key = name;
            else
                return std::nullopt;
        } else {
            return std::nullopt;
        }

        if (modifier) {
            // The bit is already set when a modifier comes twice, as in "<ctrl>+<ctrl>+c".
            if (chord.modifiers & modifier)
                return std::nullopt;
            chord.modifiers |= modifier;
        } else {
            if (haveKey)
                return std::nullopt;
            chord.key = key;
            haveKey = true;
        }
    }
    if (!haveKey)
        return std::nullopt;
    return chord;
}

} // namespace qo::platform
