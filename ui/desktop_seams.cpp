#include "ui/desktop_seams.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QGuiApplication>
#include <QString>
#include <QUrl>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "backup/iphone_backup.h"

namespace vantori {
namespace {

class DialogFolderChooser final : public FolderChooser {
 public:
  std::optional<std::filesystem::path> choose(const std::filesystem::path& initialFolder) override {
    // Widgets need a QApplication; without one there is no dialog to show.
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) return std::nullopt;
    // Qt's own title for a folder dialog is "Find Directory"; say what the folder is for.
    QFileDialog dialog(nullptr, QStringLiteral("Choose Export Folder"), QString::fromStdString(initialFolder.string()));
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    dialog.setOption(QFileDialog::ReadOnly, false);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const QStringList files = dialog.selectedFiles();
    if (files.isEmpty() || files.front().isEmpty()) return std::nullopt;
    return std::filesystem::path(files.front().toStdString());
  }
};

// WORKAROUND: QFileDialog picks either files or folders; this one picks a file, or takes a selected
// folder that holds an iPhone backup as the answer instead of opening it.
class FileOrBackupDialog final : public QFileDialog {
 public:
  using QFileDialog::QFileDialog;
  std::optional<std::filesystem::path> chosen;

  void accept() override {
    const QStringList files = selectedFiles();
    const std::filesystem::path picked = files.isEmpty() ? std::string() : files.front().toStdString();
    if (!picked.empty() && backup::looksLikeBackup(picked)) {
      chosen = picked;
      QDialog::accept();
      return;
    }
    const std::filesystem::path here = directory().absolutePath().toStdString();
    if (picked.empty() && backup::looksLikeBackup(here)) {
      chosen = here;
      QDialog::accept();
      return;
    }
    QFileDialog::accept();
  }
};

class DialogSourceChooser final : public SourceChooser {
 public:
  std::optional<std::filesystem::path> choose(const std::filesystem::path& initialFolder) override {
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) return std::nullopt;
    FileOrBackupDialog dialog(nullptr, QStringLiteral("Choose Backup or Database"),
                              QString::fromStdString(initialFolder.string()));
    // The desktop's own dialogs never call accept(), so a backup folder could not be taken.
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setNameFilters({QStringLiteral("Messages databases (*.db)"), QStringLiteral("All files (*)")});
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    if (dialog.chosen) return dialog.chosen;
    const QStringList files = dialog.selectedFiles();
    if (files.isEmpty() || files.front().isEmpty()) return std::nullopt;
    return std::filesystem::path(files.front().toStdString());
  }
};

class DesktopUrlOpener final : public UrlOpener {
 public:
  void open(const std::string& url) override {
    // QDesktopServices needs the GUI platform; without it the link is dropped.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) return;
    QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
  }
};

}  // namespace

AppSeams desktopSeams() {
  AppSeams seams = AppSeams::defaults();
  seams.folderChooser = std::make_shared<DialogFolderChooser>();
  seams.sourceChooser = std::make_shared<DialogSourceChooser>();
  seams.urlOpener = std::make_shared<DesktopUrlOpener>();
  return seams;
}

}  // namespace vantori
