#include "platform/screen_grab.h"

#include "platform/linux/x11_error_trap.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

namespace qo::platform {

namespace {

class ShmGrabber : public ScreenGrabber {
public:
    ~ShmGrabber() override
    {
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
        return attached;
    }

    QImage grabDesktop() override
    {
        linux_backend::X11ErrorTrap trap(m_display);
        if (!XShmGetImage(m_display, m_root, m_image, 0, 0, AllPlanes) || trap.failed())
            return {};
        // A view of the segment, no copy: it holds until the next grab.
        return QImage(reinterpret_cast<const uchar*>(m_image->data), m_image->width, m_image->height,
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

private:
    Display* m_display = nullptr;
    Visual* m_visual = nullptr;
    int m_depth = 0;
    Window m_root = 0;
    XImage* m_image = nullptr;
    XShmSegmentInfo m_info{};
    bool m_attached = false;
};

} // namespace

std::unique_ptr<ScreenGrabber> createScreenGrabber()
{
    auto grabber = std::make_unique<ShmGrabber>();
    if (!grabber->open())
        return nullptr;
    return grabber;
}

} // namespace qo::platform
