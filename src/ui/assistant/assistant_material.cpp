/*
 * Keeps the attached photos as a list model and draws them as cards. A path enters through
 * append(), directly or after attach_pasted() has written a screenshot to disk; the view then asks
 * data() for caption and thumbnail, and the delegate paints both. The set of temporary paths
 * decides which files are deleted when a photo leaves. Press on a card's cross and the delegate
 * only emits a signal; it doesn't change the model itself. Digests are worked out apart from the
 * list, from a path alone.
 */
#include "ui/assistant/assistant_material.h"

#include "ui/toolkit/hub_theme.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QMouseEvent>
#include <QPainter>
#include <QTemporaryFile>
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <sys/stat.h>

namespace qo::ui::assistant {

QSize preview_size(const QSize& image, const QSize& screen)
{
    // An empty image would divide by zero below.
    if (image.width() <= 0 || image.height() <= 0)
        return QSize(1, 1);
    const int boundW = std::max(320, int(screen.width() * 0.88));
    const int boundH = std::max(240, int(screen.height() * 0.78));
    // The tighter bound wins, and 1.0 prevents enlarging. A 4000 × 3000 photo on a 1920 × 1080
    // screen has bounds 1689 × 842, so the height decides (0.2807) and the result is 1123 × 842.
    const double scale = std::min({double(boundW) / image.width(), double(boundH) / image.height(), 1.0});
    return QSize(std::max(1, int(std::lround(image.width() * scale))), std::max(1, int(std::lround(image.height() * scale))));
}

bool is_supported_image(const QString& path)
{
    QImageReader reader(path);
    if (!reader.canRead())
        return false;
    // Asks for the size without decoding the pixels; a format that cannot tell its size is
    // refused.
    const QSize size = reader.size();
    if (!size.isValid() || size.isEmpty())
        return false;
    // The reader's own allocation limit (megabytes) for a 32-bit picture.
    const qint64 limit = qint64(QImageReader::allocationLimit()) * 1024 * 1024;
    // A limit of 0 means no limit. With 256 MB, 8000 × 8000 needs 256,000,000 bytes and fits,
    // while 10000 × 8000 needs 320,000,000 and does not. The cast comes first so that the product
    // is computed in 64 bits.
    return limit <= 0 || qint64(size.width()) * size.height() * 4 <= limit;
}

std::optional<QByteArray> DigestCache::digest(const QString& path)
{
    // One stat() a keystroke: Qt's modification time goes through a local
    // time conversion that costs more than the rest of the refresh.
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    const qint64 size = qint64(st.st_size);
    const qint64 modified = qint64(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    auto it = m_entries.find(path);
    // Both stamps were taken before the file is read: if it is rewritten during hashing, the entry
    // carries the old stamps and the next call hashes again.
    if (it != m_entries.end() && it->size == size && it->modified == modified)
        return it->digest;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file))
        return std::nullopt;
    m_entries.insert(path, Entry{size, modified, hash.result()});
    return hash.result();
}

AttachmentModel::~AttachmentModel() = default;

bool AttachmentModel::contains(const QString& path) const
{
    // Absolute paths are compared as text, so links are not resolved, and a.png and A.PNG in one
    // folder count as the same photo.
    const QString wanted = QFileInfo(path).absoluteFilePath();
    for (const QString& p : m_paths)
        if (QFileInfo(p).absoluteFilePath().compare(wanted, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

void AttachmentModel::append(const QString& path, bool temporary)
{
    // The new row's number is the count before the path is added, so this call has to precede the
    // change. Duplicates and MAX_PHOTOS are not checked here.
    beginInsertRows({}, count(), count());
    m_paths << path;
    if (temporary)
        m_temporary.insert(path);
    endInsertRows();
}

void AttachmentModel::remove(int index)
{
    if (index < 0 || index >= count())
        return;
    beginResetModel(); // the captions renumber
    const QString path = m_paths.takeAt(index);
    // Without this, a path attached again later would show its old picture.
    m_thumbnails.remove(path);
    endResetModel();
    delete_temporary(path);
}

void AttachmentModel::clear()
{
    beginResetModel();
    // The list is emptied before the files are deleted, so the paths are kept in a copy.
    const QStringList paths = m_paths;
    m_paths.clear();
    m_thumbnails.clear();
    endResetModel();
    for (const QString& path : paths)
        delete_temporary(path);
    // Catches temporary files that have no row. The loop runs over a copy because
    // delete_temporary() takes entries out of m_temporary.
    for (const QString& path : QSet<QString>(m_temporary))
        delete_temporary(path);
}

void AttachmentModel::delete_temporary(const QString& path)
{
    // Only paths recorded as temporary get past this, so the user's own photos stay on disk; a
    // second call for the same path does nothing.
    if (!m_temporary.remove(path))
        return;
    QFile::remove(path);
}

QString AttachmentModel::attach_pasted(const QImage& image)
{
    QTemporaryFile file(qo::assistant::photo_copy_template(PASTE_PREFIX));
    // The file has to outlive this local object; from append() on, m_temporary is what marks it
    // for deletion.
    file.setAutoRemove(false);
    if (!file.open())
        throw std::runtime_error(file.errorString().toStdString());
    const QString path = file.fileName();
    // Patient screenshots: readable by the owner alone.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // The flush brings out write errors, such as a full disk, while the file can still be dropped
    // and the failure reported.
    if (!image.save(&file, "PNG") || !file.flush()) {
        // Read before close(), which can reset the error text.
        const QString reason = file.errorString();
        file.close();
        QFile::remove(path);
        throw std::runtime_error((reason.isEmpty() ? QStringLiteral("PNG 저장 실패") : reason).toStdString());
    }
    file.close();
    // Attached only once the PNG is complete, so a view never asks for the thumbnail of a
    // half-written file.
    append(path, true);
    return path;
}

QList<QByteArray> AttachmentModel::read_all() const
{
    QList<QByteArray> out;
    for (const QString& path : m_paths) {
        QFile file(path);
        // One unreadable file fails the whole call; no shortened list is returned, which would
        // shift the photos' order.
        if (!file.open(QIODevice::ReadOnly))
            throw std::runtime_error(QString(QFileInfo(path).fileName() + QStringLiteral(": ") + file.errorString()).toStdString());
        out << file.readAll();
    }
    return out;
}

QPixmap AttachmentModel::thumbnail(const QString& path) const
{
    auto it = m_thumbnails.constFind(path);
    if (it != m_thumbnails.constEnd())
        return *it;
    QImageReader reader(path);
    reader.setAutoTransform(true);
    QSize size = reader.size();
    // The size is the stored one, before the orientation is applied. A 3000 × 4000 picture is read
    // at 69 × 92 and, if turned a quarter, comes out 92 × 69; paint() fits that into the box.
    if (size.isValid() && (size.width() > 82 || size.height() > 92)) {
        // Decode small: a 12-megapixel photo never becomes a full picture here.
        reader.setScaledSize(size.scaled(82, 92, Qt::KeepAspectRatio));
    }
    const QImage image = reader.read();
    QPixmap pixmap = image.isNull() ? QPixmap() : QPixmap::fromImage(image.convertToFormat(QImage::Format_RGB32));
    // A null pixmap is kept too, so an unreadable photo is not tried again at every repaint.
    m_thumbnails.insert(path, pixmap);
    return pixmap;
}

// A flat list: rows have no children.
int AttachmentModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QVariant AttachmentModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= count())
        return {};
    if (role == Qt::DisplayRole)
        return QStringLiteral("사진 %1").arg(index.row() + 1);
    if (role == Qt::DecorationRole)
        return thumbnail(m_paths[index.row()]);
    if (role == Qt::ToolTipRole)
        return QFileInfo(m_paths[index.row()]).fileName();
    return {};
}

void PhotoCardDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    // The card has a fixed size at the cell's top-left; editorEvent() builds the same rectangle,
    // so the cross drawn and the cross pressed coincide.
    const QRect card(option.rect.topLeft(), QSize(98, 132));
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, false);
    painter->setPen(hub::qcolor(hub::LINE));
    painter->setBrush(hub::qcolor(hub::TINT));
    // A one-pixel outline reaches one pixel past its rectangle, hence the shrinking.
    painter->drawRect(card.adjusted(0, 0, -1, -1));
    const QRect thumb(card.left() + 7, card.top() + 7, 82, 92);
    painter->fillRect(thumb, Qt::white);
    const QPixmap pixmap = qvariant_cast<QPixmap>(index.data(Qt::DecorationRole));
    if (pixmap.isNull()) {
        painter->setPen(hub::qcolor(hub::MUTED));
        painter->setFont(hub::font(20));
        painter->drawText(thumb, Qt::AlignCenter, QStringLiteral("▧"));
    } else {
        // Fits the box but never enlarges: a 40 × 30 pixmap would scale to 82 × 61 and is held at
        // 40 × 30.
        const QSize size = pixmap.size().scaled(thumb.size(), Qt::KeepAspectRatio).boundedTo(pixmap.size());
        painter->drawPixmap(QRect(thumb.center() - QPoint(size.width() / 2, size.height() / 2), size), pixmap);
    }
    painter->setPen(hub::qcolor(hub::MUTED));
    painter->setFont(hub::font(9));
    painter->drawText(QRect(card.left() + 7, card.top() + 105, 84, 20), Qt::AlignLeft | Qt::AlignVCenter,
                      index.data(Qt::DisplayRole).toString());
    painter->setPen(hub::qcolor(hub::INK));
    painter->setFont(hub::font(11));
    painter->drawText(remove_box(card), Qt::AlignCenter, QStringLiteral("×"));
    painter->restore();
}

QSize PhotoCardDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const { return QSize(98, 132); }

bool PhotoCardDelegate::editorEvent(QEvent* event, QAbstractItemModel*, const QStyleOptionViewItem& option,
                                    const QModelIndex& index)
{
    if (event->type() == QEvent::MouseButtonPress) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (remove_box(QRect(option.rect.topLeft(), QSize(98, 132))).contains(mouse->position().toPoint())) {
            // After the press is done: the row goes and the release clicks nothing.
            const int row = index.row();
            // The row is copied because the index may not outlive this event. With this delegate
            // as the context, the call is dropped if the delegate is destroyed first.
            QMetaObject::invokeMethod(this, [this, row] { Q_EMIT remove_requested(row); }, Qt::QueuedConnection);
            // True marks the press as handled; presses elsewhere on the card return false and go
            // on to the view.
            return true;
        }
    }
    return false;
}

PhotoStrip::PhotoStrip(QWidget* parent) : QListView(parent)
{
    setViewMode(QListView::IconMode);
    setGridSize(QSize(104, 140));
    // Lays the cards out again whenever the strip's width changes; Static below keeps them from
    // being dragged.
    setResizeMode(QListView::Adjust);
    setMovement(QListView::Static);
    setSelectionMode(QAbstractItemView::NoSelection);
    // One grid row, so a whole card fits even when the strip is squeezed.
    setMinimumHeight(140);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
}

} // namespace qo::ui::assistant
