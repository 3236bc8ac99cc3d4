/*
 * Draws the diagnostics card from a stored summary; it runs no checks of its own. The constructor
 * builds the fixed labels once, and render() then fills them from the value it is given, with a
 * fallback text for whatever the summary lacks. The service rows are costlier, so render() joins
 * what they depend on into a key and calls rebuildRows just when that key changes. Folding the
 * services area changes its visibility and the chevron, not the rows.
 */
#include "ui/service_pages/connection_card.h"

#include "ui/toolkit/hub_buttons.h"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace qo::ui::service_pages {

namespace {

// An absent text and one of the wrong type both come out empty, which the callers below take as
// the sign to use their fallback.
QString textOf(const Json& object, const char* key)
{
    const Json& value = json::member(object, key);
    return value.is_string() ? toQ(value.get<std::string>()) : QString();
}

QString labelStyle(const char* color, const QString& extra = {})
{
    return QStringLiteral("color: %1; background: transparent;%2").arg(QLatin1String(color), extra);
}

// Names the group a service is counted under in the summary line. An empty or unknown state falls
// to the last group, so a new state is still counted, though as unverified.
QString groupOf(const QString& state)
{
    if (state == u"connected")
        return QStringLiteral("최근 검사");
    if (state == u"stale")
        return QStringLiteral("이전 검사");
    if (state == u"failed")
        return QStringLiteral("문제 확인 필요");
    return QStringLiteral("미확인");
}

} // namespace

// Gives the text colour first, then the background. "stale" gets the neutral pair like an unknown
// state, although groupOf counts it apart.
std::pair<const char*, const char*> state_colors(const QString& state)
{
    if (state == u"connected")
        return {hub::SUCCESS, hub::SUCCESS_BG};
    if (state == u"failed")
        return {hub::ERROR, hub::ERROR_BG};
    return {hub::MUTED, hub::TINT};
}

// Counts services by group, in the order in which the groups first appear. The states connected,
// failed, connected give "최근 검사 2 · 문제 확인 필요 1"; an empty list gives an empty text.
QString services_summary_text(const Json& services)
{
    QStringList order;
    QHash<QString, int> counts;
    for (const Json& entry : services) {
        const QString group = groupOf(textOf(entry, "state"));
        // QHash keeps no order of its own, so the first sight of a group is noted in a list; this
        // has to come before the count creates the key.
        if (!counts.contains(group))
            order << group;
        ++counts[group];
    }
    QStringList parts;
    for (const QString& group : order)
        parts << group + u' ' + QString::number(counts.value(group));
    return parts.join(QStringLiteral(" · "));
}

// The labels wrap and can be selected with the mouse, so a user can copy a diagnosis. The vertical
// Minimum policy keeps a layout from squeezing a label below its size hint.
QLabel* ConnectionCard::text(QWidget* parent, const QString& text, int size, const char* color, bool bold)
{
    auto* label = new QLabel(text, parent);
    label->setFont(hub::font(size, bold));
    label->setStyleSheet(labelStyle(color));
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    return label;
}

ConnectionCard::ConnectionCard(QWidget* parent, std::function<void()> refresh)
    : hub::Panel(parent, 20), m_refresh_command(std::move(refresh))
{
    setObjectName(QStringLiteral("ConnectionCard"));
    auto* layout = new QVBoxLayout(body());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    header->addWidget(text(body(), QStringLiteral("서비스 진단 · 관리자 전용"), 12, hub::INK, true), 1);
    m_refresh = new hub::Button(QStringLiteral("검사 기록 새로고침"), body());
    m_refresh->setObjectName(QStringLiteral("ConnectionRefresh"));
    // The command is tested on each click, so a card made without one simply does nothing.
    connect(m_refresh, &QPushButton::clicked, this, [this] {
        if (m_refresh_command)
            m_refresh_command();
    });
    header->addWidget(m_refresh, 0, Qt::AlignRight | Qt::AlignTop);
    layout->addLayout(header);
    layout->addSpacing(16);
    layout->addWidget(text(body(), QStringLiteral("저장된 검사와 요청 기록입니다. 현재 연결을 보장하지 않습니다."), 9,
                           hub::MUTED));
    layout->addSpacing(14);
    m_model = text(body(), QString(), 10, hub::PURPLE);
    layout->addWidget(m_model);
    layout->addSpacing(6);
    m_detail = text(body(), QString(), 10);
    layout->addWidget(m_detail);
    layout->addSpacing(5);
    m_lastSuccess = text(body(), QStringLiteral("마지막 AI 성공: 없음"), 9, hub::MUTED);
    layout->addWidget(m_lastSuccess);
    layout->addSpacing(16);

    auto* servicesHeader = new QHBoxLayout;
    servicesHeader->setSpacing(4);
    m_toggle = new hub::Button(QStringLiteral("서비스별 검사 기록"), body(), QStringLiteral("HubPlain.TButton"));
    m_toggle->setObjectName(QStringLiteral("ServicesToggle"));
    connect(m_toggle, &QPushButton::clicked, this, &ConnectionCard::toggle);
    servicesHeader->addWidget(m_toggle);
    m_chevron = new QLabel(body());
    m_chevron->setStyleSheet(QStringLiteral("background: transparent;"));
    servicesHeader->addWidget(m_chevron);
    servicesHeader->addStretch(1);
    m_summary = text(body(), QStringLiteral("조회 전"), 9, hub::MUTED);
    // text() turns wrapping on; the counts are to stay on one line at the right edge, beside the
    // toggle.
    m_summary->setWordWrap(false);
    m_summary->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    servicesHeader->addWidget(m_summary);
    layout->addLayout(servicesHeader);
    layout->addSpacing(5);

    m_servicesArea = new QWidget(body());
    m_servicesArea->setStyleSheet(QStringLiteral("background: transparent;"));
    auto* areaLayout = new QVBoxLayout(m_servicesArea);
    areaLayout->setContentsMargins(0, 0, 0, 0);
    areaLayout->setSpacing(0);
    m_rows = new QWidget(m_servicesArea);
    m_rowsLayout = new QVBoxLayout(m_rows);
    m_rowsLayout->setContentsMargins(0, 0, 0, 0);
    m_rowsLayout->setSpacing(0);
    areaLayout->addWidget(m_rows);
    areaLayout->addSpacing(10);
    m_note = text(m_servicesArea, QString(), 9, hub::MUTED);
    areaLayout->addWidget(m_note);
    layout->addWidget(m_servicesArea);
    layout->addSpacing(16);
    m_queried = text(body(), QStringLiteral("마지막 조회 성공: 없음"), 9, hub::MUTED);
    layout->addWidget(m_queried);

    // Puts the card into its state before any query. The key made here holds separators and so
    // differs from an empty m_servicesKey, which means the first placeholder row is built too.
    render(std::nullopt);
}

// Can be called as often as the state changes: labels are simply set again, and rows are touched
// just for new content. While loading, the rows go on showing whatever `value` the caller passes,
// so the last summary must be passed again to stay visible.
void ConnectionCard::render(const std::optional<Json>& value, bool loading, const std::optional<QDateTime>& queriedAt,
                            const QString& model)
{
    // A value that is not an object becomes an empty one, so the lookups below need no further
    // checks and end in their fallbacks.
    const Json summary = value && value->is_object() ? *value : Json::object();
    const QString summaryModel = textOf(summary, "model");
    // The model named in the summary wins; the caller's `model` fills in when there is none.
    m_model->setText(summaryModel.isEmpty() ? model : summaryModel);
    if (loading) {
        m_detail->setText(QStringLiteral("저장된 연결 검사와 최근 AI 요청 상태를 조회하고 있습니다."));
    } else {
        const QString primary = textOf(summary, "primary_detail");
        m_detail->setText(primary.isEmpty() ? QStringLiteral("아직 유효한 연결 검사 결과가 없습니다.") : primary);
    }
    const QString lastSuccess = textOf(summary, "last_success_label");
    m_lastSuccess->setText(QStringLiteral("마지막 AI 성공: ") +
                           (lastSuccess.isEmpty() ? QStringLiteral("없음") : lastSuccess));
    m_refresh->setText(loading ? QStringLiteral("조회 중…") : QStringLiteral("검사 기록 새로고침"));
    // Disabled while loading, so a second click cannot ask for another query before this one ends.
    m_refresh->setEnabled(!loading);
    m_queried->setText(QStringLiteral("마지막 조회 성공: ") +
                       (queriedAt ? queriedAt->toString(QStringLiteral("yyyy-MM-dd HH:mm")) : QStringLiteral("없음")));

    // Tells "not asked yet" from "asked, but without usable services". No value or null gives
    // false and the waiting text; an empty object gives true and the failure text.
    const bool given = value.has_value() && !value->is_null();
    // Holds what rebuildRows reads: the services, the note and `given`, which is needed because no
    // value and an empty object agree in the other two. The separator keeps neighbouring parts
    // from running together. A further summary field used in rebuildRows must be added here, or
    // its changes will not show.
    const QString key = toQ(json::dumps(json::member(summary, "services"))) + u'\x1f' +
                        textOf(summary, "service_note") + u'\x1f' + (given ? u'1' : u'0');
    if (key != m_servicesKey) {
        m_servicesKey = key;
        rebuildRows(summary, given);
    }
    refreshToggleIcon();
}

// Replaces the rows, the counts and the note together, so they describe the same summary.
// m_rowBuilds goes up by one per call, which shows whether a render rebuilt or kept the rows.
void ConnectionCard::rebuildRows(const Json& summary, bool given)
{
    ++m_rowBuilds;
    while (QLayoutItem* item = m_rowsLayout->takeAt(0)) {
        // takeAt hands over the layout item but not its widget, so both need deleting. The widget
        // goes through deleteLater, and lives on until the event loop runs; row_texts no longer
        // finds it, since it walks the layout.
        if (QWidget* w = item->widget())
            w->deleteLater();
        delete item;
    }
    const Json& services = json::member(summary, "services");
    // Without an array, one label takes the place of the rows. An empty array goes the other way
    // and leaves no rows and an empty count text.
    if (!services.is_array()) {
        // Mended particle: 기록을, not 기록를.
        m_rowsLayout->addWidget(text(m_rows,
                                     given ? QStringLiteral("서비스 검사 기록을 확인하지 못했습니다.")
                                           : QStringLiteral("서비스 검사 기록 조회 전"),
                                     10, hub::MUTED));
        m_summary->setText(given ? QStringLiteral("조회 실패") : QStringLiteral("조회 전"));
    } else {
        for (const Json& service : services) {
            auto* separator = new QFrame(m_rows);
            separator->setFixedHeight(1);
            separator->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(QLatin1String(hub::LINE)));
            m_rowsLayout->addWidget(separator);

            auto* row = new QWidget(m_rows);
            row->setObjectName(QStringLiteral("ServiceRow"));
            auto* grid = new QGridLayout(row);
            grid->setContentsMargins(0, 7, 0, 7);
            grid->setHorizontalSpacing(0);
            grid->setVerticalSpacing(5);
            const QString name = textOf(service, "name");
            // The icon hangs on the exact service name, and a name not matched here gets the
            // microphone. Renaming a service in the summary therefore changes its icon as well.
            const QString kind = name == u"약제 조회" ? QStringLiteral("pill")
                                 : name == u"웹 검색" ? QStringLiteral("globe")
                                                      : QStringLiteral("mic");
            auto* icon = new QLabel(row);
            icon->setStyleSheet(QStringLiteral("background: transparent;"));
            icon->setPixmap(hub::status_icon(this, kind, 21, hub::qcolor(hub::PURPLE), fill()));
            // The 21 pixel icon in a 31 pixel column leaves 10 pixels before the name, in place of
            // the grid's horizontal spacing of 0.
            icon->setFixedWidth(31);
            grid->addWidget(icon, 0, 0, Qt::AlignLeft | Qt::AlignVCenter);
            auto* nameLabel = text(row, name, 10);
            grid->addWidget(nameLabel, 0, 1);
            const QString state = textOf(service, "state");
            const auto [fg, bg] = state_colors(state);
            auto* badge = new QLabel(textOf(service, "label"), row);
            badge->setObjectName(QStringLiteral("ServiceBadge"));
            // The badge shows `label` while its colours follow `state`; the property keeps the raw
            // state on the widget, where the text alone would not tell it.
            badge->setProperty("state", state);
            badge->setFont(hub::font(9));
            badge->setStyleSheet(QStringLiteral("color: %1; background: %2; border-radius: 8px; padding: 4px 9px;")
                                     .arg(QLatin1String(fg), QLatin1String(bg)));
            grid->addWidget(badge, 0, 2, Qt::AlignRight | Qt::AlignVCenter);
            const QString action = textOf(service, "action");
            // The action goes below the name across columns 1 and 2, clear of the icon. Without
            // one the second grid row stays empty, and row_texts lists no blank entry.
            if (!action.isEmpty())
                grid->addWidget(text(row, action, 9, hub::MUTED), 1, 1, 1, 2);
            grid->setColumnStretch(1, 1);
            grid->setColumnStretch(2, 1);
            m_rowsLayout->addWidget(row);
        }
        m_summary->setText(services_summary_text(services));
    }
    QString note = QStringLiteral("마지막 검사 결과와 경과 시간입니다. 새 검사는 실행하지 않습니다.");
    const QString serviceNote = textOf(summary, "service_note");
    if (!serviceNote.isEmpty())
        note += u'\n' + serviceNote;
    m_note->setText(note);
}

// The rows stay built while folded, so opening them again costs nothing and row_texts gives the
// same answer in both states.
void ConnectionCard::toggle()
{
    m_expanded = !m_expanded;
    m_servicesArea->setVisible(m_expanded);
    refreshToggleIcon();
}

void ConnectionCard::refreshToggleIcon()
{
    m_chevron->setPixmap(hub::status_icon(this, m_expanded ? QStringLiteral("chevron_up") : QStringLiteral("chevron"),
                                          16, hub::qcolor(hub::PURPLE), fill()));
}

QString ConnectionCard::model_text() const { return m_model->text(); }
QString ConnectionCard::detail_text() const { return m_detail->text(); }
QString ConnectionCard::last_success_text() const { return m_lastSuccess->text(); }
QString ConnectionCard::services_summary() const { return m_summary->text(); }
QString ConnectionCard::services_note() const { return m_note->text(); }
QString ConnectionCard::query_text() const { return m_queried->text(); }

// Reads the texts in layout order, folded or not. A placeholder is a label lying directly in the
// layout; a service row is a widget whose labels are its direct children.
QStringList ConnectionCard::row_texts() const
{
    QStringList texts;
    for (int i = 0; i < m_rowsLayout->count(); ++i) {
        QWidget* w = m_rowsLayout->itemAt(i)->widget();
        if (!w)
            continue;
        if (auto* label = qobject_cast<QLabel*>(w)) {
            texts << label->text();
            continue;
        }
        // Children come in the order they were made: icon, name, badge, action. The icon has a
        // pixmap and no text, so it is skipped, and a separator has no labels; a service with an
        // action thus adds up to three texts.
        for (QLabel* label : w->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly)) {
            if (!label->text().isEmpty())
                texts << label->text();
        }
    }
    return texts;
}

} // namespace qo::ui::service_pages
