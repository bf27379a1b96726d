// Choosing the image on a write page: the dialog, the length, the size
// questions and the lines in the logs.
#include <QAbstractItemView>
#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTimer>
#include <QDir>
#include <QFileDialog>
#include <QPointer>
#include <QFileSystemModel>
#include <QSortFilterProxyModel>
#include <QTextBlock>
#include <QTextDocument>
#include <QTest>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "OpenDialog.h"
#include "SettingsFixture.h"
#include "TestTime.h"
#include "WinFile.h"

using ::testing::ElementsAre;

namespace {

const char* const kFilter = "Dat files|*.dat|Bin files|*.bin|QVX files|*.Qvx|All files|*.*";
const char* const kPressIdle = "Press a button in front of receiver to start download...";
const char* const kPressReady = "Press the program button to write your receiver...";

class FileChoice : public SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    Build();
    for (int i = 0; i < 3; ++i) form->Log(i).Clear();
  }
  // A sparse file of `size` bytes in its own directory under the test's.
  QString MakeFile(const QString& name, std::int64_t size) {
    const QString path = dir.filePath("images/" + name);
    QDir().mkpath(QFileInfo(path).path());
    std::ofstream{path.toStdString()};
    std::filesystem::resize_file(path.toStdString(), std::uintmax_t(size));
    return path;
  }
  // Clicks the select-file button of `page`.
  void Choose(int page, const QString& path) {
    ShowPage(page);
    picks.push_back(path);
    QToolButton* buttons[] = {Ui().ToolButton3, Ui().ToolButton7, Ui().ToolButton11};
    buttons[page]->setEnabled(true);
    buttons[page]->click();
  }
};

struct SizeCase {
  const char* name;
  int page;
  std::int64_t size;
  bool question;
};
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class FileSize : public FileChoice, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(FileSize, QuestionComesOnlyForAnUnusualLength) {
  const SizeCase& c = GetParam();
  const QString path = MakeFile("image.bin", c.size);
  if (c.question) answers.push_back(win::IDYES);
  Choose(c.page, path);
  ASSERT_EQ(boxes.size(), c.question ? 1u : 0u);
  if (c.question) {
    EXPECT_TRUE(boxes[0].text.startsWith("You have load a file with size " +
                                         QString::number(c.size) + " bytes.\n"));
    EXPECT_EQ(boxes[0].caption, "Attention");
    EXPECT_EQ(boxes[0].type, win::MB_ICONWARNING | win::MB_YESNO);
  }
  EXPECT_EQ(form->FileKind, c.page);
  EXPECT_EQ(form->OpenDialogFileName, path);
  EXPECT_TRUE(errors.isEmpty());
}

constexpr std::int64_t k2GiB = 2147483648LL;

INSTANTIATE_TEST_SUITE_P(
    Sizes, FileSize,
    ::testing::Values(SizeCase{"Flash524288", 0, 524288, false},
                      SizeCase{"Flash524287", 0, 524287, true},
                      SizeCase{"Flash524289", 0, 524289, true},
                      SizeCase{"FlashEmpty", 0, 0, true},
                      SizeCase{"Eeprom4096", 2, 4096, false},
                      SizeCase{"EepromEmpty", 2, 0, false},
                      SizeCase{"Eeprom4097", 2, 4097, true},
                      SizeCase{"Firmware1024000", 1, 1024000, false},
                      SizeCase{"Firmware1024001", 1, 1024001, false},
                      SizeCase{"Firmware1023999", 1, 1023999, true},
                      // Beyond 32 bits: the true length, and always a question.
                      SizeCase{"Flash2GiBPlus1", 0, k2GiB + 1, true},
                      SizeCase{"Firmware2GiBPlus1", 1, k2GiB + 1, true},
                      SizeCase{"Eeprom2GiBPlus1", 2, k2GiB + 1, true},
                      SizeCase{"Firmware4GiBPlus4096", 1, 2 * k2GiB + 4096, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FileChoice, QuestionTextIsItsFivePieces) {
  const char* sentences[] = {
      "Usually FLASH file has size 524288 bytes\n and writing a wrong file can damage the receiver.\n",
      "Usually FIRMWARE file has at least size 1024000 bytes\n and writing a wrong file can damage "
      "the receiver.\n",
      "Usually EEPROM file has size 4096 bytes\n and writing a wrong file can damage the receiver.\n"};
  const std::int64_t sizes[] = {524287, 1023999, 4097};
  for (int page = 0; page < 3; ++page) {
    answers.push_back(win::IDNO);
    Choose(page, MakeFile(QString("q%1.bin").arg(page), sizes[page]));
    ASSERT_EQ(boxes.size(), std::size_t(page + 1));
    EXPECT_EQ(boxes.back().text, "You have load a file with size " + QString::number(sizes[page]) +
                                     " bytes.\n" + sentences[page] + "Continue anyway?");
  }
}

TEST_F(FileChoice, FirstAcceptedChoiceWritesReadyAndPressLinesInBlue) {
  const QString path = MakeFile("flash.bin", 524288);
  Choose(0, path);
  EXPECT_THAT(Lines(0), ElementsAre("Ready to load flash with file " + path, "", kPressIdle));
  for (TColor c : Colors(0)) EXPECT_EQ(c, kBlue);
  EXPECT_EQ(form->FileKind, fkFlash);
  EXPECT_EQ(form->OpenDialogInitialDir, dir.filePath("images/"));
  ASSERT_EQ(dialogCalls.size(), 1u);
  EXPECT_EQ(dialogCalls[0].filter, kFilter);
  EXPECT_EQ(dialogCalls[0].initialDir, form->AppDir);
  EXPECT_EQ(dialogCalls[0].fileName, "");
}

// A file name may hold a carriage return or a paragraph separator. Its line
// stays one line of the log and of the view, so line mode, which continues
// the log's last line during a write, extends that line and no piece of the
// file name.
TEST_F(FileChoice, AFileNameWithLineBreakingCharactersStaysOneLine) {
  form->Dec->SetPort("COM1");  // no port is listed here, and no name opens nothing
  form->Dec->Open();
  form->Log(0).Clear();
  const QString path = MakeFile(QString("a\rb") + QChar(0x2029) + "c.bin", 524288);
  Choose(0, path);
  const QString ready = "Ready to load flash with file " + path;
  EXPECT_THAT(Lines(0), ElementsAre(ready, "", kPressIdle));
  // A write follows; the receiver's text continues the last line.
  form->WriterState = wsWriting;
  form->RxText.clear();
  line->Feed("Memory Alocation");
  ASSERT_TRUE(QTest::qWaitFor([&] { return line->Pending() == 0 && form->Log(0).Count() == 3; }));
  EXPECT_THAT(Lines(0), ElementsAre(ready, "", QString(kPressIdle) + "Memory Alocation"));
  EXPECT_TRUE(form->Timer2->isActive());
  ASSERT_TRUE(QTest::qWaitFor([&] { return form->Log(0).ViewCurrent(); }));
  const QTextDocument* view = Ui().RichEdit1->document();
  ASSERT_EQ(view->blockCount(), 3);
  EXPECT_EQ(view->firstBlock().text(), ShownLineText(ready));
  EXPECT_EQ(view->lastBlock().text(), QString(kPressIdle) + "Memory Alocation");
  form->Timer2->stop();
}

TEST_F(FileChoice, NewChoiceOnAnotherPageDeletesTheFormerInItsOwnLog) {
  const QString flash = MakeFile("flash.bin", 524288);
  const QString firmware = MakeFile("fw/firmware.bin", 1024000);
  Choose(0, flash);
  form->Log(0).Clear();
  Choose(1, firmware);
  EXPECT_THAT(Lines(0), ElementsAre("", "Delete last load command..."));
  EXPECT_THAT(Colors(0), ElementsAre(kNavy, kNavy));
  EXPECT_THAT(Lines(1),
              ElementsAre("Ready to load firmware with file " + firmware, "", kPressIdle));
  EXPECT_EQ(form->FileKind, fkFirmware);
  EXPECT_EQ(form->OpenDialogFileName, firmware);
  // The next opening starts in the chosen file's directory, on that file.
  EXPECT_EQ(dialogCalls[1].fileName, flash);
  EXPECT_EQ(dialogCalls[1].initialDir, dir.filePath("images/"));
  EXPECT_EQ(form->OpenDialogInitialDir, dir.filePath("images/fw/"));
}

TEST_F(FileChoice, NewChoiceOnTheSamePageDeletesThenReadies) {
  const QString a = MakeFile("a.bin", 4096), b = MakeFile("b.bin", 10);
  Choose(2, a);
  form->Log(2).Clear();
  form->WriterState = wsReady;
  Choose(2, b);
  EXPECT_THAT(Lines(2), ElementsAre("", "Delete last load command...",
                                    "Ready to load eeprom with file " + b, "", kPressReady));
  EXPECT_THAT(Colors(2), ElementsAre(kNavy, kNavy, kBlue, kBlue, kBlue));
}

TEST_F(FileChoice, CancelChangesNothing) {
  const QString a = MakeFile("a.bin", 524288);
  Choose(0, a);
  form->Log(0).Clear();
  const QString initialDir = form->OpenDialogInitialDir;
  Choose(0, QString());  // cancelled
  EXPECT_TRUE(Lines(0).isEmpty());
  EXPECT_EQ(form->FileKind, fkFlash);
  EXPECT_EQ(form->OpenDialogFileName, a);
  EXPECT_EQ(form->OpenDialogInitialDir, initialDir);
}

TEST_F(FileChoice, NoKeepsTheFormerChoice) {
  const QString wrong = MakeFile("other/wrong.bin", 100);
  answers.push_back(win::IDNO);
  Choose(0, wrong);  // no former choice: none stays
  EXPECT_EQ(form->FileKind, fkNone);
  EXPECT_EQ(form->OpenDialogFileName, "");

  const QString good = MakeFile("good.bin", 524288);
  Choose(0, good);
  form->Log(0).Clear();
  answers.push_back(win::IDNO);
  Choose(1, wrong);
  EXPECT_EQ(form->FileKind, fkFlash);
  EXPECT_EQ(form->OpenDialogFileName, good);
  EXPECT_EQ(form->OpenDialogInitialDir, dir.filePath("images/"));
  EXPECT_TRUE(Lines(0).isEmpty());
  EXPECT_TRUE(Lines(1).isEmpty());
}

TEST_F(FileChoice, TheFormerChoiceHoldsWhileTheDialogAndTheQuestionAreOpen) {
  const QString former = MakeFile("former.bin", 524288);
  Choose(0, former);
  const QString next = MakeFile("next.bin", 5000);
  int checks = 0;
  auto expectFormer = [&] {
    ++checks;
    EXPECT_EQ(form->FileKind, fkFlash);
    EXPECT_EQ(form->OpenDialogFileName, former);
  };
  onDialog = expectFormer;
  onBox = expectFormer;
  answers.push_back(win::IDYES);
  Choose(2, next);
  EXPECT_EQ(checks, 2);
  EXPECT_EQ(form->FileKind, fkEeprom);
}

TEST_F(FileChoice, FileHeldUnsharedMeasuresMinusOne) {
  const QString path = MakeFile("held.bin", 524288);
  const win::HANDLE holder =
      win::CreateFileA(path, win::GENERIC_READ, 0, win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL);
  ASSERT_NE(holder, win::INVALID_HANDLE_VALUE);
  answers.push_back(win::IDYES);
  Choose(0, path);  // "Flash": the question shows -1
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_TRUE(boxes[0].text.startsWith("You have load a file with size -1 bytes.\n"));
  Choose(2, path);  // "Eeprom": -1 is not above 4096, so no question
  EXPECT_EQ(boxes.size(), 1u);
  EXPECT_EQ(form->FileKind, fkEeprom);
  win::CloseHandle(holder);
}

TEST_F(FileChoice, FileHeldSharedMeasuresItsLength) {
  const QString path = MakeFile("shared.bin", 524288);
  const win::HANDLE holder =
      win::CreateFileA(path, win::GENERIC_READ, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE,
                       win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL);
  ASSERT_NE(holder, win::INVALID_HANDLE_VALUE);
  Choose(0, path);  // the length is right, so no question
  EXPECT_TRUE(boxes.empty());
  EXPECT_EQ(form->FileKind, fkFlash);
  win::CloseHandle(holder);
}

TEST_F(FileChoice, NamedPipeMeasuresMinusOneWithoutWaitingForAWriter) {
  const QString path = dir.filePath("pipe.bin");
  ASSERT_EQ(::mkfifo(path.toLocal8Bit().constData(), 0600), 0);
  // Should the measure wait for a writer, one comes after 5 s, so the test
  // fails rather than hangs.
  std::atomic<bool> done{false}, rescued{false};
  std::thread rescuer([&, steps = testtime::Ms(500)] {
    for (int i = 0; i < steps && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (done) return;
    const int fd = ::open(path.toLocal8Bit().constData(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) {
      rescued = true;
      ::close(fd);
    }
  });
  answers.push_back(win::IDYES);
  Choose(0, path);
  done = true;
  rescuer.join();
  EXPECT_FALSE(rescued) << "the measure waited for a writer of the pipe";
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_TRUE(boxes[0].text.startsWith("You have load a file with size -1 bytes.\n"));
}

// ---- the real modal windows ------------------------------------------------

// The dialog and the question are the window's own modal windows; the serial
// port's events must still be handled while they are open, and a write they
// start must find the former file.
class ModalWindows : public FileChoice {
 protected:
  void SetUp() override {
    realDialog = true;
    ports = {"COM1"};
    FileChoice::SetUp();
    win::SetMessageBoxHook(nullptr);  // real message boxes
  }

  // Each step is polled while the window's modal windows run, until it says
  // it is done. Without progress for 5 s every modal window is rejected, so a
  // wrong turn fails the test rather than hanging it.
  using Step = std::function<bool(QWidget* modal)>;
  void RunWhileModal(std::vector<Step> steps, const std::function<void()>& start) {
    std::size_t next = 0;
    QElapsedTimer sinceProgress;
    sinceProgress.start();
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      if (next == steps.size()) return;
      if (steps[next](QApplication::activeModalWidget())) {
        ++next;
        sinceProgress.restart();
      } else if (sinceProgress.elapsed() > testtime::Ms(5000)) {
        ADD_FAILURE() << "step " << next << " did not come";
        next = steps.size();
        while (auto* modal = qobject_cast<QDialog*>(QApplication::activeModalWidget()))
          modal->reject();
      }
    });
    poll.start(10);
    start();
    EXPECT_EQ(next, steps.size()) << "steps left when the modal windows closed";
  }

  static bool IsBox(QWidget* modal, const QString& textStart) {
    auto* box = qobject_cast<QMessageBox*>(modal);
    return box && box->text().startsWith(textStart);
  }
  static void Answer(QWidget* modal, QMessageBox::StandardButton button) {
    static_cast<QMessageBox*>(modal)->button(button)->click();
  }
  // The receiver sends `bytes`; done once the port has handed them over.
  Step Receive(const QByteArray& bytes) {
    return [this, bytes, fed = false](QWidget*) mutable {
      if (!fed) line->Feed(bytes);
      fed = true;
      return line->Pending() == 0;
    };
  }
};

TEST_F(ModalWindows, PortEventsRunWhileTheDialogAndTheQuestionAreOpen) {
  const QByteArray startString("AT\r"), freezeAck("\x02S000,0\x03");
  form->show();
  Ui().ToolButton1->click();  // opens the port, enables the select-file buttons
  ASSERT_TRUE(form->Dec->Connected());
  const QString former = MakeFile("former.bin", 524288);
  picks.clear();
  // The former choice, made as an accepted choice leaves it.
  form->FileKind = fkFlash;
  form->OpenDialogFileName = former;
  const QString next = MakeFile("next.bin", 5000);
  const QString writeQuestion = "You are writing FLASH with file\n" + former;
  auto isDialog = [](QWidget* modal) { return qobject_cast<QFileDialog*>(modal) != nullptr; };
  int writesAsked = 0;

  std::vector<Step> steps = {
      // The dialog is open: the receiver is switched on and frozen.
      [&](QWidget* modal) { return isDialog(modal); },
      Receive(startString),
      Receive(freezeAck),
      [&](QWidget* modal) {
        if (!IsBox(modal, writeQuestion)) return false;
        ++writesAsked;
        Answer(modal, QMessageBox::No);
        return true;
      },
      [&](QWidget* modal) {
        if (!isDialog(modal)) return false;
        auto* dialog = static_cast<QFileDialog*>(modal);
        dialog->selectFile(next);
        static_cast<QDialog*>(dialog)->accept();  // the dialog's own check that the file exists
        return true;
      },
      // The size question is open: the receiver is switched on again.
      [&](QWidget* modal) { return IsBox(modal, "You have load a file with size 5000 bytes.\n"); },
      Receive(startString),
      Receive(freezeAck),
      [&](QWidget* modal) {
        if (!IsBox(modal, writeQuestion)) return false;
        ++writesAsked;
        Answer(modal, QMessageBox::No);
        return true;
      },
      [&](QWidget* modal) {
        if (!IsBox(modal, "You have load a file with size 5000 bytes.\n")) return false;
        Answer(modal, QMessageBox::Yes);
        return true;
      },
  };
  ShowPage(2);
  RunWhileModal(std::move(steps), [&] { Ui().ToolButton11->click(); });

  EXPECT_EQ(writesAsked, 2);
  EXPECT_EQ(form->FileKind, fkEeprom);
  EXPECT_EQ(QDir::cleanPath(form->OpenDialogFileName), QDir::cleanPath(next));
  EXPECT_TRUE(Lines(2).contains("Ready to load eeprom with file " + form->OpenDialogFileName));
  EXPECT_TRUE(errors.isEmpty()) << errors.join("\n").toStdString();
}

// ---- the real dialog ---------------------------------------------------------

TEST(OpenDialog, FilterInQtSyntax) {
  EXPECT_EQ(ToQtFileFilter(kFilter),
            "Dat files (*.dat);;Bin files (*.bin);;QVX files (*.Qvx);;All files (*)");
  EXPECT_EQ(ToQtFileFilter("Images|*.bin;*.dat"), "Images (*.bin *.dat)");
}

TEST(OpenDialog, ExistingFilesOnlyResizableCaseBlindOnTheCurrentFile) {
  QTemporaryDir dir;
  for (const char* name : {"UPPER.DAT", "lower.dat", "Mixed.Dat", "other.bin", "x.QVX"})
    std::ofstream{dir.filePath(name).toStdString()};
  QFileDialog dialog;
  ConfigureOpenDialog(dialog, kFilter, dir.path(), dir.filePath("lower.dat"));
  EXPECT_EQ(dialog.fileMode(), QFileDialog::ExistingFile);
  EXPECT_EQ(dialog.acceptMode(), QFileDialog::AcceptOpen);
  EXPECT_TRUE(dialog.isSizeGripEnabled());
  EXPECT_TRUE(dialog.testOption(QFileDialog::DontUseNativeDialog));
  EXPECT_THAT(dialog.nameFilters(), ElementsAre("Dat files (*.dat)", "Bin files (*.bin)",
                                                "QVX files (*.Qvx)", "All files (*)"));
  EXPECT_EQ(dialog.selectedNameFilter(), "Dat files (*.dat)");  // the first entry
  EXPECT_EQ(QDir(dialog.directory()).canonicalPath(), QDir(dir.path()).canonicalPath());

  // Which names the first and the third entry let through.
  auto* model = dialog.findChild<QFileSystemModel*>();
  ASSERT_NE(model, nullptr);
  dialog.show();
  auto shown = [&] {
    QStringList names;
    const QModelIndex root = model->index(dir.path());
    for (int i = 0; i < model->rowCount(root); ++i) {
      const QModelIndex index = model->index(i, 0, root);
      if (model->flags(index) & Qt::ItemIsEnabled) names << model->fileName(index);
    }
    names.sort();
    return names;
  };
  const QStringList dat{"Mixed.Dat", "UPPER.DAT", "lower.dat"};
  (void)QTest::qWaitFor([&] { return shown() == dat; }, testtime::Ms(5000));
  EXPECT_EQ(shown(), dat);
  dialog.selectNameFilter("QVX files (*.Qvx)");
  (void)QTest::qWaitFor([&] { return shown() == QStringList{"x.QVX"}; }, testtime::Ms(5000));
  EXPECT_EQ(shown(), QStringList{"x.QVX"});
}

}  // namespace

namespace {

TEST_F(ModalWindows, OpenDialogOpensOnTheFilterEntryPickedLast) {
  form->show();
  const QString image = MakeFile("image.bin", 524288);
  QStringList opened;  // the entry each opening showed first
  // Handles one opening: notes its entry and acts; an accept is repeated
  // until that dialog is gone (under load it may not take one at once).
  auto opening = [&](std::function<void(QFileDialog*)> act, bool closesAtOnce = true) -> Step {
    return [&opened, act, closesAtOnce, seen = QPointer<QFileDialog>(),
            noted = false](QWidget* modal) mutable {
      if (noted && !seen) return true;  // the dialog it handled is gone
      auto* dialog = qobject_cast<QFileDialog*>(modal);
      if (!dialog) return false;
      if (!std::exchange(noted, true)) {
        seen = dialog;
        opened << dialog->selectedNameFilter();
      }
      act(dialog);
      return closesAtOnce;
    };
  };
  std::vector<Step> steps = {
      opening([&](QFileDialog* dialog) {
        dialog->selectNameFilter("Bin files (*.bin)");
        dialog->selectFile(image);
        static_cast<QDialog*>(dialog)->accept();
      }, false),
      opening([](QFileDialog* dialog) {
        dialog->selectNameFilter("All files (*)");
        dialog->reject();  // a cancelled pick is not kept
      }),
      opening([](QFileDialog* dialog) { dialog->reject(); }),
  };
  ShowPage(0);
  RunWhileModal(steps, [&] {
    for (int i = 0; i < 3; ++i) form->FileOpen1Execute(Ui().ToolButton3);
  });
  EXPECT_EQ(opened, QStringList({"Dat files (*.dat)", "Bin files (*.bin)", "Bin files (*.bin)"}));
  EXPECT_EQ(form->OpenDialogFileName, image);
}

}  // namespace
