#include "platform/screen_grab.h"

#include "platform/display.h"
#include "platform/linux/x11_error_trap.h"

#include <QGuiApplication>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrender.h>
#include <sys/ipc.h>
#include <sys/shm.h>

namespace qo::platform {

namespace {

class ShmGrabber : public ScreenGrabber {
public:
    ~ShmGrabber() override
    {
        if (m_display && (m_dimmed || m_segmentPixmap)) {
            linux_backend::X11ErrorTrap trap(m_display);
            releaseDimmed();
            if (m_segmentPixmap)
                XFreePixmap(m_display, m_segmentPixmap);
            trap.take();
        }
        if (m_attached)
            XShmDetach(m_display, &m_info);
        if (m_image)
            XDestroyImage(m_image); // the data pointer is the segment; XDestroyImage frees only the struct's own
        if (m_info.shmaddr && m_info.shmaddr != reinterpret_cast<char*>(-1))
            shmdt(m_info.shmaddr);
        if (m_display)
            XCloseDisplay(m_display);
    }

    bool open()
    {
        m_display = XOpenDisplay(nullptr);
        if (!m_display || !XShmQueryExtension(m_display))
            return false;
        const int screen = DefaultScreen(m_display);
        m_root = RootWindow(m_display, screen);
        Visual* visual = DefaultVisual(m_display, screen);
        const int depth = DefaultDepth(m_display, screen);
        m_visual = visual;
        m_depth = depth;
        // The usual 24/32-bit true-colour layout is what QImage::Format_RGB32 reads as is.
        if ((depth != 24 && depth != 32) || visual->red_mask != 0xff0000 || visual->green_mask != 0xff00 ||
            visual->blue_mask != 0xff)
            return false;
        const int width = DisplayWidth(m_display, screen);
        const int height = DisplayHeight(m_display, screen);
        m_image = XShmCreateImage(m_display, visual, depth, ZPixmap, nullptr, &m_info, width, height);
        if (!m_image || m_image->bits_per_pixel != 32)
            return false;
        m_info.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(m_image->bytes_per_line) * m_image->height,
                              IPC_CREAT | 0600);
        if (m_info.shmid < 0)
            return false;
        m_info.shmaddr = m_image->data = static_cast<char*>(shmat(m_info.shmid, nullptr, 0));
        m_info.readOnly = False;
        if (m_info.shmaddr == reinterpret_cast<char*>(-1)) {
            m_image->data = nullptr;
            shmctl(m_info.shmid, IPC_RMID, nullptr);
            return false;
        }
        linux_backend::X11ErrorTrap trap(m_display);
        XShmAttach(m_display, &m_info);
        const bool attached = !trap.failed();
        // Marked for removal now: it goes away once both sides detach, even after a crash.
        shmctl(m_info.shmid, IPC_RMID, nullptr);
        m_attached = attached;
        int major = 0;
        int minor = 0;
        Bool sharedPixmaps = False;
        m_sharedPixmaps = attached && XShmQueryVersion(m_display, &major, &minor, &sharedPixmaps) && sharedPixmaps &&
                          XShmPixmapFormat(m_display) == ZPixmap;
        return attached;
    }

    QImage grabDesktop() override
    {
        linux_backend::X11ErrorTrap trap(m_display);
        if (!XShmGetImage(m_display, m_root, m_image, 0, 0, AllPlanes) || trap.failed())
            return {};
        // A view of the segment, no copy: it holds until the next grab.
        return QImage(reinterpret_cast<uchar*>(m_image->data), m_image->width, m_image->height,
                      m_image->bytes_per_line, QImage::Format_RGB32);
    }

    QImage grabArea(const QRect& area) override
    {
        if (area.isEmpty() || !QRect(0, 0, m_image->width, m_image->height).contains(area))
            return {};
        // A second image header over the same segment, the size of the area:
        // the server copies only the area's pixels into it.
        XImage* part = XShmCreateImage(m_display, m_visual, static_cast<unsigned>(m_depth), ZPixmap, m_info.shmaddr,
                                       &m_info, static_cast<unsigned>(area.width()), static_cast<unsigned>(area.height()));
        if (!part)
            return {};
        QImage copy;
        {
            linux_backend::X11ErrorTrap trap(m_display);
            if (XShmGetImage(m_display, m_root, part, area.x(), area.y(), AllPlanes) && !trap.failed() &&
                part->bits_per_pixel == 32)
                copy = QImage(reinterpret_cast<const uchar*>(part->data), part->width, part->height,
                              part->bytes_per_line, QImage::Format_RGB32)
                           .copy();
        }
        part->data = nullptr; // the segment stays with the full-screen image
        XDestroyImage(part);
        return copy;
    }

    bool showAsBackground(quintptr window) override
    {
        if (!m_sharedPixmaps)
            return false;
        linux_backend::X11ErrorTrap trap(m_display);
        if (!m_segmentPixmap)
            m_segmentPixmap = XShmCreatePixmap(m_display, m_root, m_info.shmaddr, &m_info, unsigned(m_image->width),
                                               unsigned(m_image->height), unsigned(m_image->depth));
        if (window)
            XSetWindowBackgroundPixmap(m_display, static_cast<Window>(window), m_segmentPixmap);
        // Done in the server before the caller maps the window on its own
        // connection (failed() waits for that).
        if (!trap.failed())
            return true;
        // Not tried again: the copy dimmed in the server serves from now on.
        m_sharedPixmaps = false;
        if (m_segmentPixmap)
            XFreePixmap(m_display, m_segmentPixmap);
        m_segmentPixmap = 0;
        trap.take();
        return false;
    }

    bool setDimmedDesktopBackground(quintptr window, const QRect& area, const QColor& dim) override
    {
        linux_backend::X11ErrorTrap trap(m_display);
        if (!dimmedDesktop(area, dim))
            return false;
        if (window)
            XSetWindowBackgroundPixmap(m_display, static_cast<Window>(window), m_dimmed);
        // Everything is done in the server before the caller maps the window
        // on its own connection (failed() waits for that).
        if (!trap.failed())
            return true;
        releaseDimmed(); // built again next time
        trap.take();
        return false;
    }

    QSize desktopSize() const override { return m_image ? QSize(m_image->width, m_image->height) : QSize(); }

private:
    // The part `area` of the desktop as it is now under `dim`, in a picture
    // kept in the server for the next call: copied and dimmed inside the
    // server, no pixel crosses the connection.
    bool dimmedDesktop(const QRect& area, const QColor& dim)
    {
        if (area.isEmpty())
            return false;
        if (!m_dimmed || m_dimmedSize != area.size()) {
            releaseDimmed();
            int eventBase = 0;
            int errorBase = 0;
            const int screen = DefaultScreen(m_display);
            XRenderPictFormat* format = XRenderQueryExtension(m_display, &eventBase, &errorBase)
                                            ? XRenderFindVisualFormat(m_display, DefaultVisual(m_display, screen))
                                            : nullptr;
            if (!format)
                return false;
            m_dimmed = XCreatePixmap(m_display, m_root, unsigned(area.width()), unsigned(area.height()),
                                     unsigned(DefaultDepth(m_display, screen)));
            XGCValues values{};
            values.subwindow_mode = IncludeInferiors;
            m_copyGc = XCreateGC(m_display, m_dimmed, GCSubwindowMode, &values);
            m_dimmedPicture = XRenderCreatePicture(m_display, m_dimmed, format, 0, nullptr);
            m_dimmedSize = area.size();
        }
        XCopyArea(m_display, m_root, m_dimmed, m_copyGc, area.x(), area.y(), unsigned(area.width()),
                  unsigned(area.height()), 0, 0);
        const auto premultiplied = [&dim](int channel) {
            return static_cast<unsigned short>(channel * 257 * dim.alpha() / 255);
        };
        const XRenderColor colour{premultiplied(dim.red()), premultiplied(dim.green()), premultiplied(dim.blue()),
                                  static_cast<unsigned short>(dim.alpha() * 257)};
        XRenderFillRectangle(m_display, PictOpOver, m_dimmedPicture, &colour, 0, 0, unsigned(area.width()),
                             unsigned(area.height()));
        return true;
    }

    void releaseDimmed()
    {
        if (m_dimmedPicture)
            XRenderFreePicture(m_display, m_dimmedPicture);
        if (m_copyGc)
            XFreeGC(m_display, m_copyGc);
        if (m_dimmed)
            XFreePixmap(m_display, m_dimmed); // a window showing it keeps it while it needs it
        m_dimmedPicture = 0;
        m_copyGc = nullptr;
        m_dimmed = 0;
    }

    Display* m_display = nullptr;
    Visual* m_visual = nullptr;
    int m_depth = 0;
    Window m_root = 0;
    XImage* m_image = nullptr;
    XShmSegmentInfo m_info{};
    bool m_attached = false;
    bool m_sharedPixmaps = false;
    Pixmap m_segmentPixmap = 0;
    Pixmap m_dimmed = 0;
    Picture m_dimmedPicture = 0;
    GC m_copyGc = nullptr;
    QSize m_dimmedSize;
};

} // namespace

bool fit_window_to_pixels(quintptr window, const QRect& area)
{
    // Only windows on an X server have X ids (not those of a test's offscreen platform).
    if (!window || area.isEmpty() || QGuiApplication::platformName() != QLatin1String("xcb"))
        return false;
    // One connection for the process, on the thread that shows windows.
    static Display* display = open_x_display();
    if (!display)
        return false;
    linux_backend::X11ErrorTrap trap(display);
    XMoveResizeWindow(display, static_cast<Window>(window), area.x(), area.y(), unsigned(area.width()),
                      unsigned(area.height()));
    // Done in the server before the caller maps the window on its own connection.
    if (!trap.failed())
        return true;
    trap.take();
    return false;
}

std::unique_ptr<ScreenGrabber> createScreenGrabber()
{
    auto grabber = std::make_unique<ShmGrabber>();
    if (!grabber->open())
        return nullptr;
    return grabber;
}

} // namespace qo::platform
