/*
 * Turns a stored hotkey chord into the listener's binding form or into labels for people. The
 * labels share one path: labelTokens cuts the text into lower-case tokens, lookup finds each in
 * kTokens, and a fallback spells tokens the table lacks. parse_hotkey_string stands apart, with
 * its own splitting and its own short list of names. Nothing here keeps state between calls, and
 * an unknown token is carried through rather than rejected.
 */
#include "utils/hotkey_display.h"

#include "platform/platform.h"

#include <QStringList>

namespace qo::hotkey_display {

namespace {

// One token with its spelling in each label style. Tokens are lower-case, since lookup compares
// exactly and its callers lower-case first.
struct TokenInfo {
    const char* token;
    const char* editable;
    const char* macSymbol; // UTF-8
    // For modifiers this is also the index into present and kSymbols in format_hotkey, so the
    // ranks must stay within 0 to 3 and match the order of the symbols there.
    int macModifierRank;   // order among macOS modifier symbols; -1 for keys
    const char* otherCompact;
};

// One row per token; several tokens may share a label.
const TokenInfo kTokens[] = {
    {"ctrl", "Ctrl", "⌃", 0, "Ctrl"},
    {"control", "Ctrl", "⌃", 0, "Ctrl"},
    {"alt", "Alt", "⌥", 1, "Alt"},
    {"option", "Option", "⌥", 1, "Alt"},
    {"shift", "Shift", "⇧", 2, "Shift"},
    {"win", "Win", "⌘", 3, "Win"},
    {"windows", "Win", "⌘", 3, "Win"},
    {"cmd", "Win", "⌘", 3, "Win"},
    {"command", "Command", "⌘", 3, "Win"},
    {"super", "Win", "⌘", 3, "Super"},
    {"enter", "Enter", "↩", -1, "Enter"},
    {"return", "Enter", "↩", -1, "Enter"},
    {"esc", "Esc", "⎋", -1, "Esc"},
    {"escape", "Esc", "⎋", -1, "Esc"},
    {"tab", "Tab", "⇥", -1, "Tab"},
    {"space", "Space", "Space", -1, "Space"},
    {"backspace", "Backspace", "⌫", -1, "Backspace"},
    {"delete", "Delete", "⌦", -1, "Delete"},
    {"insert", "Insert", "INSERT", -1, "Insert"},
    {"home", "Home", "↖", -1, "Home"},
    {"end", "End", "↘", -1, "End"},
    {"pageup", "Page Up", "⇞", -1, "PageUp"},
    {"pagedown", "Page Down", "⇟", -1, "PageDown"},
    {"printscreen", "Print Screen", "PRINTSCREEN", -1, "PrintScreen"},
    {"up", "Up", "↑", -1, "Up"},
    {"down", "Down", "↓", -1, "Down"},
    {"left", "Left", "←", -1, "Left"},
    {"right", "Right", "→", -1, "Right"},
};

// The result points into the static table, so it stays valid; null means the token is not listed.
const TokenInfo* lookup(const QString& token)
{
    for (const TokenInfo& info : kTokens) {
        if (token == QLatin1String(info.token))
            return &info;
    }
    return nullptr;
}

// A given value overrides the platform, so either style can be asked for on any system.
bool onMac(std::optional<bool> macos)
{
    return macos.has_value() ? *macos : platform::current().commandKeyShortcuts();
}

// Splits on "+", trims, strips angle brackets at the ends and lower-cases;
// empty parts are dropped, so a listener form gives the same tokens.
QStringList labelTokens(const QString& value)
{
    QStringList tokens;
    const QStringList parts = value.split(QLatin1Char('+'));
    for (const QString& rawPart : parts) {
        QString part = rawPart.trimmed();
        qsizetype start = 0;
        qsizetype end = part.size();
        // Both loops stop when start meets end, so a part made only of brackets becomes empty and
        // is dropped below.
        while (start < end && (part[start] == QLatin1Char('<') || part[start] == QLatin1Char('>')))
            ++start;
        while (end > start && (part[end - 1] == QLatin1Char('<') || part[end - 1] == QLatin1Char('>')))
            --end;
        part = part.mid(start, end - start).toLower();
        if (!part.isEmpty())
            tokens << part;
    }
    return tokens;
}

// Checks only the shape, an f followed by digits: "f5" and "f99" pass, a lone "f" does not. The
// range is checked by parse_hotkey_string.
bool isFunctionKeyToken(const QString& token)
{
    if (token.size() < 2 || token[0] != QLatin1Char('f'))
        return false;
    for (qsizetype i = 1; i < token.size(); ++i) {
        if (!token[i].isDigit())
            return false;
    }
    return true;
}

// Upper case at the start of every run of letters, lower case inside it.
QString titleCase(const QString& text)
{
    QString out;
    out.reserve(text.size());
    // A digit or sign ends a run of letters, so "foo2bar" becomes "Foo2Bar", where capitalize
    // gives "Foo2bar".
    bool previousCased = false;
    for (const QChar ch : text) {
        out += previousCased ? ch.toLower() : ch.toUpper();
        previousCased = ch.isLetter();
    }
    return out;
}

QString capitalize(const QString& text)
{
    if (text.isEmpty())
        return text;
    return text.left(1).toUpper() + text.mid(1).toLower();
}

QString editableLabel(const QString& token)
{
    if (const TokenInfo* info = lookup(token))
        return QString::fromUtf8(info->editable);
    if (token.size() == 1 || isFunctionKeyToken(token))
        return token.toUpper();
    return titleCase(token);
}

} // namespace

// Works part by part and keeps empty ones, so "ctrl++c" becomes "<ctrl>++c". Parts already in
// angle brackets match no name and pass through, so a listener form comes back the same apart from
// case and spaces.
std::optional<QString> parse_hotkey_string(const QString& text)
{
    if (text.isEmpty())
        return std::nullopt;
    QStringList out;
    const QStringList parts = text.split(QLatin1Char('+'));
    for (const QString& rawPart : parts) {
        const QString token = rawPart.trimmed().toLower();
        if (token == QLatin1String("ctrl"))
            out << QStringLiteral("<ctrl>");
        else if (token == QLatin1String("shift"))
            out << QStringLiteral("<shift>");
        else if (token == QLatin1String("alt"))
            out << QStringLiteral("<alt>");
        else if (token == QLatin1String("win") || token == QLatin1String("windows"))
            out << QStringLiteral("<cmd>");
        else if (token == QLatin1String("enter"))
            out << QStringLiteral("<enter>");
        else if (token == QLatin1String("esc"))
            out << QStringLiteral("<esc>");
        else if (token == QLatin1String("space"))
            out << QStringLiteral("<space>");
        else if (isFunctionKeyToken(token) && token.mid(1).toInt() >= 1 && token.mid(1).toInt() <= 24
                 && token.mid(1) == QString::number(token.mid(1).toInt()))
            out << QLatin1Char('<') + token + QLatin1Char('>');
        else
            out << token;
    }
    return out.join(QLatin1Char('+'));
}

QString editable_hotkey(const QString& value)
{
    const QStringList tokens = labelTokens(value);
    QStringList labels;
    for (const QString& token : tokens)
        labels << editableLabel(token);

    static const QStringList kModifierOrder = {QStringLiteral("Ctrl"), QStringLiteral("Alt"),
                                               QStringLiteral("Shift"), QStringLiteral("Win")};
    // Reordering needs at least one modifier and a final label. The last label stays last whatever
    // it is: "shift+ctrl" gives "Shift + Ctrl".
    if (labels.size() >= 2) {
        bool allModifiers = true;
        for (qsizetype i = 0; i + 1 < labels.size(); ++i) {
            // One label outside the four keeps the order as typed. "Option" and "Command" are such
            // labels, so "command+shift+c" stays "Command + Shift + C".
            if (!kModifierOrder.contains(labels[i])) {
                allModifiers = false;
                break;
            }
        }
        if (allModifiers) {
            QStringList ordered;
            // Walking the fixed order sorts the modifiers and drops repeats: "shift+ctrl+shift+c"
            // becomes "Ctrl + Shift + C".
            for (const QString& modifier : kModifierOrder) {
                if (labels.mid(0, labels.size() - 1).contains(modifier))
                    ordered << modifier;
            }
            ordered << labels.last();
            labels = ordered;
        }
    }
    return labels.join(QStringLiteral(" + "));
}

QString display_hotkey(const QString& value, std::optional<bool> macos)
{
    if (onMac(macos))
        return format_hotkey(value, true);
    return editable_hotkey(value);
}

QString format_hotkey(const QString& value, std::optional<bool> macos)
{
    const QStringList tokens = labelTokens(value);
    // A text such as "+ +" has no tokens and is returned as typed. A null text becomes an empty
    // one that is not null.
    if (tokens.isEmpty())
        return value.isNull() ? QString(QLatin1String("")) : value;

    if (onMac(macos)) {
        static const char* kSymbols[] = {"⌃", "⌥", "⇧", "⌘"};
        // Modifiers are only marked here and written later in symbol order, while keys are
        // collected in the order typed. "shift+ctrl+c" sets slots 2 and 0 and gives "⌃⇧C"; a
        // repeated modifier shows once.
        bool present[4] = {false, false, false, false};
        QString keys;
        for (const QString& token : tokens) {
            const TokenInfo* info = lookup(token);
            if (info && info->macModifierRank >= 0)
                present[info->macModifierRank] = true;
            else if (info)
                keys += QString::fromUtf8(info->macSymbol);
            else
                keys += token.toUpper();
        }
        QString out;
        for (int i = 0; i < 4; ++i) {
            if (present[i])
                out += QString::fromUtf8(kSymbols[i]);
        }
        return out + keys;
    }

    // Here the typed order and repeats are kept: "shift+ctrl+c" gives "Shift+Ctrl+C", unlike the
    // editable label, which sorts.
    QStringList words;
    for (const QString& token : tokens) {
        if (const TokenInfo* info = lookup(token))
            words << QString::fromUtf8(info->otherCompact);
        else if (token.size() == 1)
            words << token.toUpper();
        else
            words << capitalize(token);
    }
    return words.join(QLatin1Char('+'));
}

QString modifier_legend(std::optional<bool> macos)
{
    if (!onMac(macos))
        return QString(QLatin1String(""));
    return QStringLiteral("입력은 ctrl / alt / shift / cmd 로 적습니다 · ⌃ Control  ⌥ Option(alt)  ⇧ Shift  ⌘ Command(cmd)");
}

} // namespace qo::hotkey_display
