#pragma once
// The widgets of other processes as an assistive technology sees them: the
// accessibility bus of the session (AT-SPI, started on demand by the session
// bus), the registry's applications and each one's tree of accessible
// objects with role, name, states and on-screen extents. A program opts in
// with QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 in its environment.

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <QList>
#include <QRect>
#include <QRegularExpression>
#include <QString>

#include <functional>

namespace qo::test {

// One accessible object of another process.
struct AccessibleNode {
    QString service;
    QString path;
    QString name;
    quint32 role = 0;
    quint64 states = 0;
    QRect extents; // on the screen, in the program's logical pixels
    // What its ancestors under the root of tree() show of the screen (their
    // extents intersected): an object scrolled out of a scrolling area
    // keeps its extents but lies outside this.
    QRect clip;

    static constexpr quint32 PushButton = 43;
    bool editable() const { return states & (quint64(1) << 7); }
    bool enabled() const { return states & (quint64(1) << 8); }
    // The keyboard focus as its program sees it: the object's window is active.
    bool focused() const { return states & (quint64(1) << 12); }
    bool showing() const { return states & (quint64(1) << 25); }
};

class AccessibleDesktop {
public:
    AccessibleDesktop() : m_bus(QStringLiteral("qo-test-a11y"))
    {
        QDBusMessage ask = QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                                          QStringLiteral("org.a11y.Bus"), QStringLiteral("GetAddress"));
        const QDBusReply<QString> address = QDBusConnection::sessionBus().call(ask, QDBus::Block, 20000);
        if (address.isValid())
            m_bus = QDBusConnection::connectToBus(address.value(), QStringLiteral("qo-test-a11y"));
    }
    ~AccessibleDesktop() { QDBusConnection::disconnectFromBus(QStringLiteral("qo-test-a11y")); }

    bool connected() const { return m_bus.isConnected(); }

    // The registered applications.
    QList<AccessibleNode> applications()
    {
        AccessibleNode registry;
        registry.service = QStringLiteral("org.a11y.atspi.Registry");
        registry.path = QStringLiteral("/org/a11y/atspi/accessible/root");
        return children(registry);
    }

    // Every object under `root` (itself excluded), depth first.
    QList<AccessibleNode> tree(const AccessibleNode& root)
    {
        QList<AccessibleNode> nodes;
        std::function<void(const AccessibleNode&, const QRect&, int)> walk = [&](const AccessibleNode& node,
                                                                                  const QRect& clip, int depth) {
            if (depth > 64)
                return;
            for (AccessibleNode child : children(node)) {
                describe(child);
                child.clip = clip;
                nodes << child;
                walk(child, child.extents.isEmpty() ? clip : clip.intersected(child.extents), depth + 1);
            }
        };
        walk(root, root.extents.isEmpty() ? QRect(-100000, -100000, 200000, 200000) : root.extents, 0);
        return nodes;
    }

    // The showing top-level window (a plain widget window is a "filler")
    // whose title matches the pattern, in any registered application; its node, or an empty one.
    AccessibleNode window(const QString& titlePattern)
    {
        for (const AccessibleNode& app : applications()) {
            for (AccessibleNode top : children(app)) {
                describe(top);
                if (QRegularExpression(titlePattern).match(top.name).hasMatch() && top.showing())
                    return top;
            }
        }
        return {};
    }

    // Whether an editable text of the showing window whose title matches the
    // pattern has the keyboard focus: keys typed now reach that text.
    bool editableTextFocused(const QString& titlePattern)
    {
        const AccessibleNode top = window(titlePattern);
        if (top.path.isEmpty())
            return false;
        for (const AccessibleNode& node : tree(top))
            if (node.focused() && node.editable())
                return true;
        return false;
    }

    // Presses the object as an assistive technology does (its first action,
    // "Press" for a button): no pointer, so it works where the object is
    // scrolled out of view too.
    bool press(const AccessibleNode& node)
    {
        const QDBusMessage reply = call(node, QStringLiteral("org.a11y.atspi.Action"), QStringLiteral("DoAction"), {0});
        return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() && reply.arguments().first().toBool();
    }

    // "role name" of every top-level object of every application, for a failure message.
    QStringList tops()
    {
        QStringList seen;
        for (const AccessibleNode& app : applications()) {
            for (AccessibleNode top : children(app)) {
                describe(top);
                seen << QStringLiteral("%1 %2 %3 %4").arg(app.service).arg(top.role).arg(top.name).arg(top.states, 0, 16);
            }
        }
        return seen;
    }

private:
    QDBusMessage call(const AccessibleNode& node, const QString& interface, const QString& method,
                      const QVariantList& arguments = {})
    {
        QDBusMessage message = QDBusMessage::createMethodCall(node.service, node.path, interface, method);
        message.setArguments(arguments);
        return m_bus.call(message, QDBus::Block, 10000);
    }

    QList<AccessibleNode> children(const AccessibleNode& node)
    {
        QList<AccessibleNode> list;
        const QDBusMessage reply = call(node, QStringLiteral("org.a11y.atspi.Accessible"), QStringLiteral("GetChildren"));
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return list;
        const QDBusArgument argument = reply.arguments().first().value<QDBusArgument>();
        argument.beginArray();
        while (!argument.atEnd()) {
            AccessibleNode child;
            QDBusObjectPath path;
            argument.beginStructure();
            argument >> child.service >> path;
            argument.endStructure();
            child.path = path.path();
            list << child;
        }
        argument.endArray();
        return list;
    }

    void describe(AccessibleNode& node)
    {
        QDBusMessage reply = call(node, QStringLiteral("org.a11y.atspi.Accessible"), QStringLiteral("GetRole"));
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
            node.role = reply.arguments().first().toUInt();
        reply = call(node, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
                     {QStringLiteral("org.a11y.atspi.Accessible"), QStringLiteral("Name")});
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
            node.name = reply.arguments().first().value<QDBusVariant>().variant().toString();
        reply = call(node, QStringLiteral("org.a11y.atspi.Accessible"), QStringLiteral("GetState"));
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
            const QDBusArgument argument = reply.arguments().first().value<QDBusArgument>();
            QList<quint32> words;
            argument >> words;
            if (words.size() >= 2)
                node.states = quint64(words[0]) | (quint64(words[1]) << 32);
        }
        reply = call(node, QStringLiteral("org.a11y.atspi.Component"), QStringLiteral("GetExtents"), {quint32(0)});
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
            const QDBusArgument argument = reply.arguments().first().value<QDBusArgument>();
            int x = 0, y = 0, width = 0, height = 0;
            argument.beginStructure();
            argument >> x >> y >> width >> height;
            argument.endStructure();
            node.extents = QRect(x, y, width, height);
        }
    }

    QDBusConnection m_bus;
};

} // namespace qo::test
