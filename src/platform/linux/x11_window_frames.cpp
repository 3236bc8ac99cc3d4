#include "platform/linux/x11_window_frames.h"

#include <QGuiApplication>
#include <QMetaObject>
#include <QPointer>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <xcb/xcb.h>

namespace qo::platform::linux_backend {

namespace {

// One property of `window` as 32-bit values, at most `count` of them; empty
// when the window or the property is missing (a window gone meanwhile is
// an error reply, not an event Qt would report).
std::vector<std::uint32_t> property32(xcb_connection_t* connection, std::uint32_t window, std::uint32_t property,
                                      std::uint32_t type, std::uint32_t count)
{
    std::vector<std::uint32_t> values;
    if (!connection || !window || !property)
        return values;
    const xcb_get_property_cookie_t cookie = xcb_get_property(connection, 0, window, property, type, 0, count);
    xcb_generic_error_t* error = nullptr;
    xcb_get_property_reply_t* reply = xcb_get_property_reply(connection, cookie, &error);
    std::free(error);
    if (!reply)
        return values;
    if (reply->format == 32 && reply->type == type) {
        const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
        const int length = xcb_get_property_value_length(reply) / 4;
        values.assign(data, data + std::min<int>(length, int(count)));
    }
    std::free(reply);
    return values;
}

} // namespace

X11WindowFrames::X11WindowFrames()
{
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection())
        return;
    m_connection = x11->connection();
    const xcb_setup_t* setup = xcb_get_setup(m_connection);
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
    if (!screens.rem)
        return;
    m_root = screens.data->root;
    m_extentsAtom = atom("_NET_FRAME_EXTENTS");
    m_checkAtom = atom("_NET_SUPPORTING_WM_CHECK");
    m_supportedAtom = atom("_NET_SUPPORTED");
    m_requestAtom = atom("_NET_REQUEST_FRAME_EXTENTS");
    qGuiApp->installNativeEventFilter(this);
}

X11WindowFrames::~X11WindowFrames()
{
    if (m_connection && qGuiApp)
        qGuiApp->removeNativeEventFilter(this);
}

std::uint32_t X11WindowFrames::atom(const char* name)
{
    if (!m_connection)
        return 0;
    const xcb_intern_atom_cookie_t cookie = xcb_intern_atom(m_connection, 0, std::uint16_t(std::strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(m_connection, cookie, nullptr);
    const std::uint32_t value = reply ? reply->atom : 0;
    std::free(reply);
    return value;
}

bool X11WindowFrames::managed()
{
    if (!m_connection)
        return false;
    // The manager's check window names itself too; a root property left
    // behind by a manager that has gone names a window that no longer does.
    const std::vector<std::uint32_t> onRoot = property32(m_connection, m_root, m_checkAtom, XCB_ATOM_WINDOW, 1);
    if (onRoot.empty() || !onRoot[0])
        return false;
    const std::vector<std::uint32_t> onChild = property32(m_connection, onRoot[0], m_checkAtom, XCB_ATOM_WINDOW, 1);
    return !onChild.empty() && onChild[0] == onRoot[0];
}

std::optional<QMargins> X11WindowFrames::extents(quint64 window)
{
    // left, right, top, bottom
    const std::vector<std::uint32_t> values =
        property32(m_connection, std::uint32_t(window), m_extentsAtom, XCB_ATOM_CARDINAL, 4);
    if (values.size() != 4)
        return std::nullopt;
    // A frame wider than any screen is no frame anyone draws.
    for (std::uint32_t value : values) {
        if (value > 4096)
            return std::nullopt;
    }
    return QMargins(int(values[0]), int(values[2]), int(values[1]), int(values[3]));
}

std::optional<QMargins> X11WindowFrames::requestExtents(quint64 window, int timeoutMs)
{
    if (!m_connection || !window)
        return std::nullopt;
    const std::vector<std::uint32_t> supported =
        property32(m_connection, m_root, m_supportedAtom, XCB_ATOM_ATOM, 4096);
    if (!m_requestAtom || std::find(supported.begin(), supported.end(), m_requestAtom) == supported.end())
        return std::nullopt;
    xcb_client_message_event_t message;
    std::memset(&message, 0, sizeof message);
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = std::uint32_t(window);
    message.type = m_requestAtom;
    xcb_send_event(m_connection, 0, m_root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&message));
    xcb_flush(m_connection);
    // The answer is a property the manager sets: looked at until it is there.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (std::optional<QMargins> frame = extents(window))
            return frame;
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

bool X11WindowFrames::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*)
{
    if (eventType != "xcb_generic_event_t" || !message)
        return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY)
        return false;
    const auto* change = static_cast<const xcb_property_notify_event_t*>(message);
    if (change->atom != m_extentsAtom)
        return false;
    // Told after Qt has taken the event in: the windows then read a settled state.
    const quint64 window = change->window;
    QPointer<X11WindowFrames> self(this);
    QMetaObject::invokeMethod(
        this,
        [self, window] {
            if (self)
                Q_EMIT self->extentsChanged(window);
        },
        Qt::QueuedConnection);
    return false;
}

} // namespace qo::platform::linux_backend
