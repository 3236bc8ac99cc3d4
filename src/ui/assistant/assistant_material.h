#pragma once
// The test photos of the assistant window: the ordered list (at most eight),
// which of them the window created itself (pasted screenshots, deleted on
// removal, reset and close), their thumbnails for the photo strip and the
// digests the case signature is made of. Digests are cached by path, size
// and modification time so that a keystroke never re-reads eight large
// photos; a changed or removed file gets a new digest or none.

#include "core/assistant/photo_copies.h"

#include <QAbstractListModel>
#include <QListView>
#include <QStyledItemDelegate>
#include <QByteArray>
#include <QHash>
#include <QImage>
#include <QPixmap>
#include <QSet>
#include <QStringList>
#include <optional>

namespace qo::ui::assistant {

inline constexpr int MAX_PHOTOS = 8;
using qo::assistant::PASTE_PREFIX;

// The preview's size of a photo on a screen: within (the larger of 320 and
// 88 % of the width, the larger of 240 and 78 % of the height), never enlarged,
// at least 1 × 1.
QSize preview_size(const QSize& image, const QSize& screen);

// True when the image library can open the file and its size fits in memory.
bool is_supported_image(const QString& path);

// The raw SHA-256 of a file's bytes, cached by (path, size, mtime).
class DigestCache {
public:
    std::optional<QByteArray> digest(const QString& path);

private:
    struct Entry {
        qint64 size = -1;
        qint64 modified = 0; // nanoseconds
        QByteArray digest;
    };
    QHash<QString, Entry> m_entries;
};

// Display role: "사진 N"; decoration role: the thumbnail (null when unreadable).
class AttachmentModel : public QAbstractListModel {
    Q_OBJECT
public:
    using QAbstractListModel::QAbstractListModel;
    ~AttachmentModel() override;

    const QStringList& paths() const { return m_paths; }
    const QSet<QString>& temporary() const { return m_temporary; }
    int count() const { return int(m_paths.size()); }
    bool contains(const QString& path) const; // full path, case-insensitive

    void append(const QString& path, bool temporary);
    // Takes one photo out; a temporary file is deleted.
    void remove(int index);
    // Forgets every photo and deletes the window's own files.
    void clear();
    // Deletes a file the window created (a missing file is fine).
    void delete_temporary(const QString& path);

    // Saves an image as a new owner-only PNG in the temporary folder and
    // attaches it. Throws std::runtime_error with the reason.
    QString attach_pasted(const QImage& image);

    // The files' bytes in order; throws std::runtime_error naming the file.
    QList<QByteArray> read_all() const;
    DigestCache& digests() { return m_digests; }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    QPixmap thumbnail(const QString& path) const;

    QStringList m_paths;
    QSet<QString> m_temporary;
    mutable QHash<QString, QPixmap> m_thumbnails;
    DigestCache m_digests;
};

// One photo card of 98 × 132: the thumbnail on white at (7, 7) in 82 × 92,
// or "▧" when the photo cannot be read; the caption at (7, 105); and a "×"
// of 24 × 24 at (72, 0) whose press asks for the photo's removal.
class PhotoCardDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    static QRect remove_box(const QRect& card) { return QRect(card.left() + 72, card.top(), 24, 24); }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;

Q_SIGNALS:
    void remove_requested(int row);
};

// The photo area: cards in rows of (width / 104) columns, 6 apart and 8
// below, scrolling vertically when they do not fit.
class PhotoStrip : public QListView {
    Q_OBJECT
public:
    explicit PhotoStrip(QWidget* parent = nullptr);
};

} // namespace qo::ui::assistant
