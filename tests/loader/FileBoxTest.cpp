// The loader's file box: each change of its text by the user closes the open
// file and opens the new text; the caption shows the open file; the box is
// the window's first tab stop for the writer's hand-over.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <fstream>

#include "DlgTabSearch.h"
#include "LoaderFixture.h"

namespace {

const QString kCannotOpen = QStringLiteral("CRITICAL ERROR!! Cannot Open Input File");

class FileBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    // No saved port: nothing but the file box is at work.
    LoaderSettings().WriteString("Config", "Lpt Port", "0");
    form = std::make_unique<TMainForm>();
    form->show();
    form->Memo1->clear();
  }
  void TearDown() override { form.reset(); }

  QString MakeFile(const char* name, const char* content = "image") {
    const QString path = dir.filePath(name);
    std::ofstream(path.toStdString(), std::ios::binary) << content;
    return path;
  }
  QLineEdit* Edit() const { return form->ComboBoxFName->lineEdit(); }
  void Paste(const QString& text) {
    QApplication::clipboard()->setText(text);
    Edit()->paste();
  }
  int FailureLines() const {
    return static_cast<int>(form->Memo1->toPlainText().split('\n').count(kCannotOpen));
  }
  // True when another opener that shares reading is kept out.
  static bool HeldExclusively(const QString& path) {
    const win::HANDLE other = win::CreateFileA(path, win::GENERIC_READ, win::FILE_SHARE_READ,
                                               win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL);
    if (other == win::INVALID_HANDLE_VALUE) return true;
    win::CloseHandle(other);
    return false;
  }

  TempUserDirs userDirs;
  QTemporaryDir dir;
  std::unique_ptr<TMainForm> form;
};

TEST_F(FileBoxTest, PasteOfAnExistingPathOpensItAndShowsItInTheCaption) {
  const QString path = MakeFile("flash.bin");
  Paste(path);
  EXPECT_EQ(form->ComboBoxFName->currentText(), path);
  EXPECT_EQ(form->FileName, path);
  ASSERT_NE(form->FileHandle, win::INVALID_HANDLE_VALUE);
  EXPECT_EQ(form->windowTitle(), "Comunicazione parallela " + path);
  EXPECT_EQ(FailureLines(), 0);
  // Read only and unshared: no other opener gets it while the loader holds it.
  EXPECT_TRUE(HeldExclusively(path));
  char byte = 0;
  std::uint32_t read = 0;
  EXPECT_TRUE(win::ReadFile(form->FileHandle, &byte, 1, &read));
  EXPECT_EQ(byte, 'i');
}

TEST_F(FileBoxTest, PasteOfAMissingPathLogsAndLeavesNoFileOpen) {
  Paste(dir.filePath("missing.bin"));
  EXPECT_EQ(form->FileHandle, win::INVALID_HANDLE_VALUE);
  EXPECT_EQ(form->windowTitle(), "Comunicazione parallela");
  EXPECT_EQ(FailureLines(), 1);
}

TEST_F(FileBoxTest, ChangeToABadPathClosesTheFileAndKeepsTheFormerCaption) {
  const QString path = MakeFile("flash.bin");
  Paste(path);
  ASSERT_NE(form->FileHandle, win::INVALID_HANDLE_VALUE);
  Edit()->selectAll();
  Paste(dir.filePath("other.bin"));
  EXPECT_EQ(form->FileHandle, win::INVALID_HANDLE_VALUE);
  EXPECT_FALSE(HeldExclusively(path)) << "the former file is still held";
  EXPECT_EQ(form->windowTitle(), "Comunicazione parallela " + path);
  EXPECT_EQ(FailureLines(), 1);
}

TEST_F(FileBoxTest, TypingTriesEveryPartialTextUntilThePathIsComplete) {
  const QString path = MakeFile("eeprom.bin");
  // A list entry that completion would offer must not change what is typed.
  form->ComboBoxFName->addItem(path + ".old");
  form->ComboBoxFName->setEditText("");
  Edit()->setFocus();
  QTest::keyClicks(Edit(), path);
  EXPECT_EQ(form->ComboBoxFName->currentText(), path);
  ASSERT_NE(form->FileHandle, win::INVALID_HANDLE_VALUE);
  EXPECT_EQ(FailureLines(), path.size() - 1);
  EXPECT_EQ(form->windowTitle(), "Comunicazione parallela " + path);

  // Deleting a character is an edit too.
  QTest::keyClick(Edit(), Qt::Key_Backspace);
  EXPECT_EQ(form->FileHandle, win::INVALID_HANDLE_VALUE);
  EXPECT_EQ(FailureLines(), path.size());
}

TEST_F(FileBoxTest, ListChoiceOpensTheChosenFile) {
  const QString first = MakeFile("first.bin");
  const QString second = MakeFile("second.bin");
  form->ComboBoxFName->addItem(first);
  form->ComboBoxFName->addItem(second);
  form->ComboBoxFName->setCurrentIndex(-1);
  EXPECT_EQ(form->FileHandle, win::INVALID_HANDLE_VALUE) << "a change of the list opened a file";
  form->ComboBoxFName->setFocus();
  QTest::keyClick(form->ComboBoxFName, Qt::Key_Down);
  EXPECT_EQ(form->ComboBoxFName->currentText(), first);
  ASSERT_NE(form->FileHandle, win::INVALID_HANDLE_VALUE);
  EXPECT_EQ(form->windowTitle(), "Comunicazione parallela " + first);
  QTest::keyClick(form->ComboBoxFName, Qt::Key_Down);
  EXPECT_EQ(form->windowTitle(), "Comunicazione parallela " + second);
  EXPECT_TRUE(HeldExclusively(second));
  EXPECT_FALSE(HeldExclusively(first));
}

TEST_F(FileBoxTest, EndingAnEditOnAListEntryIsNoFurtherChange) {
  // A path the list holds (as the writer hands over a recent image): the
  // paste is the one change; Return or leaving the box raises none.
  const QString path = dir.filePath("gone.bin");
  form->ComboBoxFName->addItem(path);
  form->ComboBoxFName->setEditText("");
  form->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
  Edit()->setFocus();
  ASSERT_TRUE(Edit()->hasFocus());
  Paste(path);
  EXPECT_EQ(FailureLines(), 1);
  QTest::keyClick(Edit(), Qt::Key_Return);
  form->Memo1->setFocus();
  QCoreApplication::processEvents();
  EXPECT_FALSE(Edit()->hasFocus());
  EXPECT_EQ(FailureLines(), 1) << "the box raised a change without an edit";
}

TEST_F(FileBoxTest, TextSetFromCodeOpensNothing) {
  form->ComboBoxFName->setEditText(MakeFile("flash.bin"));
  EXPECT_EQ(form->FileHandle, win::INVALID_HANDLE_VALUE);
  EXPECT_EQ(FailureLines(), 0);
}

TEST_F(FileBoxTest, AFileAnotherProgramHoldsCannotBeOpened) {
  const QString path = MakeFile("held.bin");
  const win::HANDLE other = win::CreateFileA(path, win::GENERIC_READ, 0, win::OPEN_EXISTING,
                                             win::FILE_ATTRIBUTE_NORMAL);
  ASSERT_NE(other, win::INVALID_HANDLE_VALUE);
  Paste(path);
  EXPECT_EQ(form->FileHandle, win::INVALID_HANDLE_VALUE);
  EXPECT_EQ(FailureLines(), 1);
  win::CloseHandle(other);
}

TEST_F(FileBoxTest, EmptyTextAndDirectoriesAreNoInputFile) {
  Paste(dir.path());
  EXPECT_EQ(form->FileHandle, win::INVALID_HANDLE_VALUE);
  Edit()->selectAll();
  QTest::keyClick(Edit(), Qt::Key_Delete);
  EXPECT_EQ(form->ComboBoxFName->currentText(), "");
  EXPECT_EQ(form->FileHandle, win::INVALID_HANDLE_VALUE);
  EXPECT_EQ(FailureLines(), 2);
}

// The writer's hand-over pastes into the window's first tab stop.
TEST_F(FileBoxTest, FirstTabStopIsTheFileBoxInEveryButtonState) {
  struct State {
    const char* name;
    bool start;
    bool kill;
  } states[] = {{"neither button", false, false},
                {"Avvia Thread", true, false},
                {"Fine Thread", false, true},
                {"neither again", false, false}};
  for (const State& s : states) {
    SCOPED_TRACE(s.name);
    form->StartButton->setEnabled(s.start);
    form->StartButton->setVisible(s.start);
    form->KillButton->setEnabled(s.kill);
    form->KillButton->setVisible(s.kill);
    EXPECT_EQ(win::FirstDlgTabItem(form.get()), form->ComboBoxFName);
  }
  // Minimised, as the writer leaves it, the answer is the same.
  form->showMinimized();
  EXPECT_EQ(win::FirstDlgTabItem(form.get()), form->ComboBoxFName);
}

TEST(LoaderFirstTabStop, IsTheFileBoxBeforeTheWindowIsShown) {
  TempUserDirs userDirs;
  TMainForm form;
  EXPECT_EQ(win::FirstDlgTabItem(&form), form.ComboBoxFName);
}

}  // namespace
