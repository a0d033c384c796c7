/*
 * Runs the toolkit's file dialog modally and copies the user's choice back into the component.
 * Both Execute methods bring the application up before they build a QFileDialog, and a cancelled
 * dialog leaves their fields as they were. The order of the entries made from the filter string
 * ties the dialog's filters to the one-based filter index, both before the dialog runs and after.
 */
#include "vcl/Dialogs.h"

#include "Internal.h"

#include <QFileDialog>

namespace vcl::detail {
namespace {

// "desc|*.a;*.b|desc2|*.c|" becomes {"desc (*.a *.b)", "desc2 (*.c)"}; "*.*" stands for every
// file, as "*" does for the toolkit.
QStringList name_filters(const String& filter) {
    QStringList parts = to_qstring(filter).split(QLatin1Char('|'));
    QStringList filters;
    // A description without a partner is dropped: "a|*.a|" splits into three parts, and the empty
    // last one yields no entry. An empty filter gives no entries at all.
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        QStringList patterns;
        for (QString pattern : parts[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
            pattern = pattern.trimmed();
            patterns << (pattern == QLatin1String("*.*") ? QStringLiteral("*") : pattern);
        }
        if (patterns.isEmpty())
            patterns << QStringLiteral("*");
        filters << parts[i] + QLatin1String(" (") + patterns.join(QLatin1Char(' ')) +
                       QLatin1Char(')');
    }
    return filters;
}

void prepare(QFileDialog& dialog) {
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setOption(QFileDialog::HideNameFilterDetails);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
}

} // namespace
} // namespace vcl::detail

using vcl::detail::from_qstring;
using vcl::detail::to_qstring;

bool TOpenDialog::Execute() {
    vcl::detail::ensure_application();
    QFileDialog dialog(vcl::detail::dialog_parent());
    vcl::detail::prepare(dialog);
    dialog.setFileMode(QFileDialog::ExistingFile);
    QStringList filters = vcl::detail::name_filters(m_filter);
    if (!filters.isEmpty()) {
        dialog.setNameFilters(filters);
        // The index counts from one, so 2 selects filters[1]; outside the list the dialog keeps
        // its own choice.
        if (m_filter_index >= 1 && m_filter_index <= filters.size())
            dialog.selectNameFilter(filters[m_filter_index - 1]);
    }
    if (!m_initial_dir.empty())
        dialog.setDirectory(to_qstring(m_initial_dir));
    // Follows setDirectory because a full path, such as the one an earlier run stored, moves the
    // dialog to that file's folder.
    if (!m_file_name.empty())
        dialog.selectFile(to_qstring(m_file_name));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return false;
    m_file_name = from_qstring(dialog.selectedFiles().first());
    // With the patterns hidden, the dialog names the chosen entry by its description alone.
    QString chosen = dialog.selectedNameFilter();
    // Failing an exact match, the description is compared together with " (", so that "Text" does
    // not match "Text files (*.txt)". Among equal descriptions the first entry wins.
    qsizetype index = filters.indexOf(chosen);
    for (qsizetype i = 0; index < 0 && i < filters.size(); ++i) {
        if (filters[i].startsWith(chosen + QLatin1String(" (")))
            index = i;
    }
    if (index >= 0)
        m_filter_index = static_cast<int>(index) + 1;
    return true;
}

bool TFileOpenDialog::Execute() {
    vcl::detail::ensure_application();
    QFileDialog dialog(vcl::detail::dialog_parent());
    vcl::detail::prepare(dialog);
    if (m_options.Contains(fdoPickFolders)) {
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly);
    } else {
        dialog.setFileMode(QFileDialog::ExistingFile);
    }
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return false;
    m_file_name = from_qstring(dialog.selectedFiles().first());
    return true;
}
